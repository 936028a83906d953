/*
 * Gathers histogram observations and writes them, with counters and gauges, in the Prometheus text
 * format: HELP and TYPE lines per family, then one sample line each. kv_Histogram keeps per-bucket
 * counts, which kv_MetricsText::histogram turns into cumulative ones.
 */
#include "kavel/kv_metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

kv_Histogram::kv_Histogram(std::vector<double> upper_bounds)
    : _bounds(std::move(upper_bounds)), _counts(_bounds.size(), 0) {}

void kv_Histogram::observe(double value) {
    // The first bound not below the value is chosen, so a value equal to a bound counts in that
    // bucket; the bounds must be ascending. Values above every bound reach only _count and _sum,
    // which the +Inf bucket reports.
    const auto bucket = std::lower_bound(_bounds.begin(), _bounds.end(), value);
    if (bucket != _bounds.end()) ++_counts[static_cast<size_t>(bucket - _bounds.begin())];
    ++_count;
    _sum += value;
}

void kv_MetricsText::family(const char* name, Type type, const char* help) {
    _text += kv_str("# HELP ") + name + " " + help + "\n";
    _text += kv_str("# TYPE ") + name + (type == Type::counter ? " counter\n" : " gauge\n");
}

void kv_MetricsText::sample(const char* name, double value, const kv_str& labels) { _line(name, "", labels, value); }

void kv_MetricsText::histogram(const char* name, const char* help, const kv_Histogram& histogram) {
    _text += kv_str("# HELP ") + name + " " + help + "\n";
    _text += kv_str("# TYPE ") + name + " histogram\n";
    uint64_t cumulative = 0;
    char bound[32];
    for (size_t i = 0; i < histogram.upper_bounds().size(); ++i) {
        // The running total gives the cumulative counts the format expects: bucket counts 2 and 3
        // are written as 2 and 5.
        cumulative += histogram.bucket_counts()[i];
        std::snprintf(bound, sizeof bound, "%g", histogram.upper_bounds()[i]);
        _line(name, "_bucket", kv_str("le=\"") + bound + "\"", static_cast<double>(cumulative));
    }
    _line(name, "_bucket", "le=\"+Inf\"", static_cast<double>(histogram.count()));
    _line(name, "_sum", {}, histogram.sum());
    _line(name, "_count", {}, static_cast<double>(histogram.count()));
}

void kv_MetricsText::_line(const char* name, const char* suffix, const kv_str& labels, double value) {
    _text += name;
    _text += suffix;
    if (!labels.empty()) _text += "{" + labels + "}";
    char number[40];
    // Whole numbers (every counter) are written without an exponent up to 2^53.
    if (std::nearbyint(value) == value && std::fabs(value) < 9007199254740992.0)
        std::snprintf(number, sizeof number, " %.0f\n", value);
    else
        std::snprintf(number, sizeof number, " %.9g\n", value);
    _text += number;
}
