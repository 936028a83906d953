// Figures for a monitoring system, written in the Prometheus text format: families of counters
// and gauges with labelled samples, and histograms with fixed buckets. Observing and writing are
// plain arithmetic and string appends, cheap enough for a tick or a scrape.
#pragma once

#include <cstdint>
#include <vector>

#include "kavel/kv_types.h"

// Counts of observations at or below each upper bound, their count and their sum.
class kv_Histogram {
public:
    // `upper_bounds` ascending; the +Inf bucket is implied.
    explicit kv_Histogram(std::vector<double> upper_bounds);
    void observe(double value);

    const std::vector<double>& upper_bounds() const { return _bounds; }
    // Observations in each bucket alone (not cumulative), one per upper bound.
    const std::vector<uint64_t>& bucket_counts() const { return _counts; }
    uint64_t count() const { return _count; }
    double sum() const { return _sum; }

private:
    std::vector<double> _bounds;
    std::vector<uint64_t> _counts;
    uint64_t _count = 0;
    double _sum = 0.0;
};

// One exposition: each family's HELP and TYPE lines, then its samples.
class kv_MetricsText {
public:
    enum class Type { counter, gauge };
    void family(const char* name, Type type, const char* help);
    // `labels` as the format writes them inside the braces (`transport="udp"`); empty for none.
    void sample(const char* name, double value, const kv_str& labels = {});
    // A whole histogram family: cumulative `_bucket` samples, `_sum` and `_count`.
    void histogram(const char* name, const char* help, const kv_Histogram& histogram);

    const kv_str& text() const { return _text; }
    static constexpr const char* CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

private:
    void _line(const char* name, const char* suffix, const kv_str& labels, double value);

    kv_str _text;
};
