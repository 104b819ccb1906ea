// The precise matcher's engine in one include: constants, set-up, records,
// source preparation, template cache, frame correlation, SIFT description,
// frame streams and the two per-user caches. Included by the scans and the
// batch driver.
#pragma once

#include "precise/constants.h"
#include "precise/engine_setup.h"
#include "precise/frame_cache.h"
#include "precise/frame_correlation.h"
#include "precise/frame_streams.h"
#include "precise/ncc_result.h"
#include "precise/result_cache.h"
#include "precise/sift_describe.h"
#include "precise/source_item.h"
#include "precise/source_prep.h"
#include "precise/template_cache.h"
