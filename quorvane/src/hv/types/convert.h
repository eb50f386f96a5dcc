// Conversion between hypervector values and their `HyperBinaryProto` messages: the header
// fields (header.h), the writers (writer.h) and the readers (reader.h).
#pragma once

#include "hv/types/header.h"
#include "hv/types/reader.h"
#include "hv/types/writer.h"
