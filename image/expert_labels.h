#pragma once
// Names of the chip's parameter words, one table per parameter layout. The expert
// pages show one row per entry: "0x%08X %s" of key and label, beside the word's
// value. Read-only after static initialisation; safe to read from any thread.

#include "util/settings.h"

#include <QString>

#include <cstdint>
#include <span>
#include <vector>

namespace zelpro {

struct ExpertParamLabel {
    uint32_t key = 0; // ParameterMap key of the named word
    QString label;
};

extern const std::vector<ExpertParamLabel> g_ExpertParamLabelsBase; // old layout, 48 rows
extern const std::vector<ExpertParamLabel> g_ExpertParamLabels2208; // KV2208, 75 rows
extern const std::vector<ExpertParamLabel> g_ExpertParamLabelsCard; // QRT1 card controller, 85 rows

// The table for an image ChipFamily; empty for a family without one.
std::span<const ExpertParamLabel> ExpertParamLabelsFor(ChipFamilyTag family);

} // namespace zelpro
