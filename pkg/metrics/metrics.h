// The metric records: samples, histogram buckets, series, sketch series,
// service checks and events.
#pragma once

#include "pkg/metrics/event.h"
#include "pkg/metrics/metric_sample.h"
#include "pkg/metrics/metric_type.h"
#include "pkg/metrics/series.h"
#include "pkg/metrics/service_check.h"
