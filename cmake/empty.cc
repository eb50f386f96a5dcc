// Placeholder translation unit for a component whose sources are still to come.
