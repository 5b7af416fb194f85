/*
 * Builds the label tables shown on the expert pages by joining label lists in row order and giving
 * each row a key counted from a run of consecutive keys. A gap in a layout's keys is written as a
 * new run that starts at a later row. The three tables are built during static initialisation, and
 * ExpertParamLabelsFor maps a family tag to one of them by linear search.
 */
#include "image/expert_labels.h"

#include <QStringList>

#include <initializer_list>
#include <iterator>

namespace zelpro {

namespace {

// From row firstRow on, the keys count up from firstKey.
struct KeyRun {
    int32_t firstRow;
    uint32_t firstKey;
};

QStringList Repeated(const char* label, int32_t rows)
{
    // Each row gets its own copy of the label, so that rows is also the number of rows this adds.
    QStringList labels;
    for (int32_t i = 0; i < rows; ++i)
        labels << QString::fromLatin1(label);
    return labels;
}

QStringList Listed(std::initializer_list<const char*> texts)
{
    QStringList labels;
    for (const char* text : texts)
        labels << QString::fromLatin1(text);
    return labels;
}

// Four rows per LED group, the bit pairs from low to high.
QStringList LedGroups(std::initializer_list<const char*> groups)
{
    QStringList labels;
    for (const char* group : groups) {
        // Each group adds four rows in the order "1-0", "3-2", "5-4", "7-6", so the six groups in
        // BaseLabels add 24 rows.
        for (const char* bits : {"1-0", "3-2", "5-4", "7-6"})
            labels << QStringLiteral("[mode %1 led %2]").arg(QLatin1String(group), QLatin1String(bits));
    }
    return labels;
}

// One row per label; runs ascend by firstRow, the first at row 0.
std::vector<ExpertParamLabel> Table(const QStringList& labels, std::initializer_list<KeyRun> runs)
{
    std::vector<ExpertParamLabel> table;
    auto run = runs.begin();
    for (int32_t row = 0; row < labels.size(); ++row) {
        // The run moves forward at most one step per row. This requires at least one run, the
        // first starting at row 0, and runs in ascending order.
        if (std::next(run) != runs.end() && row == std::next(run)->firstRow)
            ++run;
        // Key = run's first key + rows since the run began; in the KV2208 table, row 72 lies in
        // the run starting at row 70, so it gets 0x300BC + 2 = 0x300BE.
        table.push_back({run->firstKey + uint32_t(row - run->firstRow), labels[row]});
    }
    return table;
}

QStringList BaseLabels()
{
    // 7 listed rows + 5 + 24 LED rows + 2 + 6 + 4 give the 48 rows of the old layout, keyed
    // 0x30072 to 0x300A1.
    return Listed({"[u2_buf_size u3_buf_size]", "[wartermark bulk_max_burst]",
                   "[btn_reg_cfg btn_pushed_ret]", "[btn_release reserved btn_cmd]",
                   "[fw_version flash_update]", "[gpio2 fw_id power_opt]", "[gpio 6-3]"})
        + Repeated("[inquiry]", 5)
        + LedGroups({"no connected", "u2", "u3", "u2 hdd sleep", "u3 hdd sleep", "low power"})
        + Listed({"[hdd_slp cust usb phy_ena]", "[hdd_start]"})
        + Repeated("[inquiry returned data]", 6)
        + Repeated("[RX EQ]", 4);
}

// Rows 0 to 58 of the KV2208 table, which the card table shares.
QStringList Shared2208Labels()
{
    // The base's 48 rows plus 1 + 9 + 1 make 59 rows; the KV2208 and card tables both start their
    // second run at or after row 59.
    return BaseLabels()
        + Listed({"[inquiry product revision level]"})
        + Repeated("[inquiry page code]", 9)
        + Listed({"[gpio 10-7]"});
}

QStringList Labels2208()
{
    // 59 + 8 + 1 + 4 + 3 = 75 rows. Row 69 takes key 0x30075 + 69 = 0x300BA, and then the run
    // starting at row 70 resumes at 0x300BC.
    return Shared2208Labels()
        + LedGroups({"u2 usb2only", "u3 usb2only"})
        + Listed({"[apm]"})
        + LedGroups({"power adapter"})
        + Listed({"[usap size]", "[usap burst]", "[uasp option]"});
}

QStringList CardLabels()
{
    // 59 + 18 + 8 = 85 rows; the last shared row, 58, takes 0x301B5 + 58 = 0x301EF.
    return Shared2208Labels()
        + Listed({"[QRT1 option]", "[SDR12]", "[SDR25]", "[SDR50]", "[SDR104]", "[DDR50]",
                  "[IDENT]", "[SD_DS]", "[MMC_DS]", "[HS]", "[MMC_HS_DDR]", "[pad_drv_stren]",
                  "[DSR]", "[CD-ROM]", "[CD-ROM MAX LBA]", "[CD-ROM MSF]", "[Disk]",
                  "[Hidden size]"})
        + Repeated("[Password]", 8);
}

} // namespace

// Each table starts at its layout's key of word 0. Key 0x300BB has no KV2208 row;
// keys 0x301F0 to 0x301F9 have no card row.
const std::vector<ExpertParamLabel> g_ExpertParamLabelsBase = Table(BaseLabels(), {{0, 0x30072}});
const std::vector<ExpertParamLabel> g_ExpertParamLabels2208 =
    Table(Labels2208(), {{0, 0x30075}, {70, 0x300BC}});
const std::vector<ExpertParamLabel> g_ExpertParamLabelsCard =
    Table(CardLabels(), {{0, 0x301B5}, {59, 0x301FA}});

std::span<const ExpertParamLabel> ExpertParamLabelsFor(ChipFamilyTag family)
{
    struct FamilyTable {
        ChipFamilyTag family;
        const std::vector<ExpertParamLabel>* table;
    };
    static const FamilyTable kFamilyTables[] = {
        {kChipFamilyBase, &g_ExpertParamLabelsBase},
        {kChipFamily2208, &g_ExpertParamLabels2208},
        {kChipFamilyQrt1, &g_ExpertParamLabelsCard},
    };
    for (const FamilyTable& entry : kFamilyTables) {
        if (entry.family == family)
            return *entry.table;
    }
    // A family with no table gets an empty span, so the expert page shows no rows. The spans
    // returned refer to the global vectors, which live for the whole program.
    return {};
}

} // namespace zelpro
