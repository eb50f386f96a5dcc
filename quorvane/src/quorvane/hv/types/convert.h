// Conversion between hypervector values and their `HyperBinaryProto` messages: the header
// fields (header.h), the writers (writer.h) and the readers (reader.h); and between a learner
// pool and its `LearnerPoolProto` (learner_pool.h).
#pragma once

#include "quorvane/hv/types/header.h"
#include "quorvane/hv/types/learner_pool.h"
#include "quorvane/hv/types/reader.h"
#include "quorvane/hv/types/writer.h"
