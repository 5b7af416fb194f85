/*
 * Checks the three expert-parameter label tables and the lookup that picks one of them by chip
 * family tag. Expected labels are written out here as plain lists. AllTables composes each table's
 * full expectation by cutting a shared prefix and appending a table-specific tail, and pairs it
 * with a formula giving each row's key. The remaining tests check the first and last keys,
 * ascending order, the keys that have no row, selected rows near gaps and shared-label groups, and
 * which tags map to which table.
 */
#include "image/expert_labels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

using zelpro::ExpertParamLabel;
using zelpro::ExpertParamLabelsFor;
using zelpro::g_ExpertParamLabels2208;
using zelpro::g_ExpertParamLabelsBase;
using zelpro::g_ExpertParamLabelsCard;

namespace {

// Every label written out, row by row, apart from the code that composes them.
const std::vector<std::string> kBaseLabels = {
    "[u2_buf_size u3_buf_size]",
    "[wartermark bulk_max_burst]",
    "[btn_reg_cfg btn_pushed_ret]",
    "[btn_release reserved btn_cmd]",
    "[fw_version flash_update]",
    "[gpio2 fw_id power_opt]",
    "[gpio 6-3]",
    "[inquiry]", "[inquiry]", "[inquiry]", "[inquiry]", "[inquiry]",
    "[mode no connected led 1-0]", "[mode no connected led 3-2]",
    "[mode no connected led 5-4]", "[mode no connected led 7-6]",
    "[mode u2 led 1-0]", "[mode u2 led 3-2]", "[mode u2 led 5-4]", "[mode u2 led 7-6]",
    "[mode u3 led 1-0]", "[mode u3 led 3-2]", "[mode u3 led 5-4]", "[mode u3 led 7-6]",
    "[mode u2 hdd sleep led 1-0]", "[mode u2 hdd sleep led 3-2]",
    "[mode u2 hdd sleep led 5-4]", "[mode u2 hdd sleep led 7-6]",
    "[mode u3 hdd sleep led 1-0]", "[mode u3 hdd sleep led 3-2]",
    "[mode u3 hdd sleep led 5-4]", "[mode u3 hdd sleep led 7-6]",
    "[mode low power led 1-0]", "[mode low power led 3-2]",
    "[mode low power led 5-4]", "[mode low power led 7-6]",
    "[hdd_slp cust usb phy_ena]",
    "[hdd_start]",
    "[inquiry returned data]", "[inquiry returned data]", "[inquiry returned data]",
    "[inquiry returned data]", "[inquiry returned data]", "[inquiry returned data]",
    "[RX EQ]", "[RX EQ]", "[RX EQ]", "[RX EQ]",
};

// KV2208 rows 48 to 74.
const std::vector<std::string> k2208Tail = {
    "[inquiry product revision level]",
    "[inquiry page code]", "[inquiry page code]", "[inquiry page code]",
    "[inquiry page code]", "[inquiry page code]", "[inquiry page code]",
    "[inquiry page code]", "[inquiry page code]", "[inquiry page code]",
    "[gpio 10-7]",
    "[mode u2 usb2only led 1-0]", "[mode u2 usb2only led 3-2]",
    "[mode u2 usb2only led 5-4]", "[mode u2 usb2only led 7-6]",
    "[mode u3 usb2only led 1-0]", "[mode u3 usb2only led 3-2]",
    "[mode u3 usb2only led 5-4]", "[mode u3 usb2only led 7-6]",
    "[apm]",
    "[mode power adapter led 1-0]", "[mode power adapter led 3-2]",
    "[mode power adapter led 5-4]", "[mode power adapter led 7-6]",
    "[usap size]", "[usap burst]", "[uasp option]",
};

// Card rows 59 to 84.
const std::vector<std::string> kCardTail = {
    "[QRT1 option]", "[SDR12]", "[SDR25]", "[SDR50]", "[SDR104]", "[DDR50]", "[IDENT]",
    "[SD_DS]", "[MMC_DS]", "[HS]", "[MMC_HS_DDR]", "[pad_drv_stren]", "[DSR]", "[CD-ROM]",
    "[CD-ROM MAX LBA]", "[CD-ROM MSF]", "[Disk]", "[Hidden size]",
    "[Password]", "[Password]", "[Password]", "[Password]",
    "[Password]", "[Password]", "[Password]", "[Password]",
};

// Expectations for one table. The reference points at a global table, and keyOfRow holds a
// captureless lambda converted to a plain function pointer.
struct TableFacts {
    const char* name;
    const std::vector<ExpertParamLabel>& table;
    size_t rows;
    uint32_t (*keyOfRow)(uint32_t row);
    std::vector<std::string> labels;
};

// The head is taken by value, cut to headRows and extended with the tail. For example, 2208 is 48
// base labels plus 27 tail labels, which gives 75.
std::vector<std::string> Concat(std::vector<std::string> head, size_t headRows, const std::vector<std::string>& tail)
{
    head.resize(headRows);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

std::vector<TableFacts> AllTables()
{
    // 2208's expectation is also the source for card's, whose first 59 rows are the 48 base rows
    // plus the first 11 of 2208's tail.
    const std::vector<std::string> labels2208 = Concat(kBaseLabels, 48, k2208Tail);
    return {
        {"base", g_ExpertParamLabelsBase, 48, [](uint32_t row) { return 0x30072 + row; }, kBaseLabels},
        {"2208", g_ExpertParamLabels2208, 75,
         [](uint32_t row) { return row < 70 ? 0x30075 + row : 0x30076 + row; }, labels2208},
        {"card", g_ExpertParamLabelsCard, 85,
         [](uint32_t row) { return row < 59 ? 0x301B5 + row : 0x301FA + (row - 59); },
         Concat(labels2208, 59, kCardTail)},
    };
}

// Linear search over the table that returns a pointer into it, or nullptr when no row has that
// key.
const ExpertParamLabel* FindKey(const std::vector<ExpertParamLabel>& table, uint32_t key)
{
    for (const ExpertParamLabel& row : table) {
        if (row.key == key)
            return &row;
    }
    return nullptr;
}

} // namespace

TEST(ExpertParamLabels, EveryRowHasItsKeyAndLabel)
{
    for (const TableFacts& facts : AllTables()) {
        SCOPED_TRACE(facts.name);
        // The hand-written list is checked first, so a miscounted expectation fails here before
        // any row is compared with it.
        ASSERT_EQ(facts.labels.size(), facts.rows); // the expectation itself
        ASSERT_EQ(facts.table.size(), facts.rows);
        for (uint32_t row = 0; row < facts.rows; ++row) {
            SCOPED_TRACE(::testing::Message() << "row " << row);
            EXPECT_EQ(facts.table[row].key, facts.keyOfRow(row));
            // The table label is converted to std::string to compare it with the plain string
            // expectations.
            EXPECT_EQ(facts.table[row].label.toStdString(), facts.labels[row]);
        }
    }
}

TEST(ExpertParamLabels, TablesStartAtTheirLayoutBaseKeyAndAscend)
{
    // The first and last keys per table, matching the key formulas at rows 0 and rows - 1.
    const struct {
        const std::vector<ExpertParamLabel>& table;
        uint32_t baseKey;
        uint32_t lastKey;
    } cases[] = {
        {g_ExpertParamLabelsBase, 0x30072, 0x300A1},
        {g_ExpertParamLabels2208, 0x30075, 0x300C0},
        {g_ExpertParamLabelsCard, 0x301B5, 0x30213},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.baseKey);
        ASSERT_FALSE(c.table.empty());
        EXPECT_EQ(c.table.front().key, c.baseKey);
        EXPECT_EQ(c.table.back().key, c.lastKey);
        // Strictly ascending keys also rule out duplicate keys within a table.
        for (size_t row = 1; row < c.table.size(); ++row)
            EXPECT_LT(c.table[row - 1].key, c.table[row].key) << "row " << row;
    }
}

TEST(ExpertParamLabels, KeysWithoutRows)
{
    // These are exactly the keys the row formulas in AllTables skip.
    EXPECT_EQ(FindKey(g_ExpertParamLabels2208, 0x300BB), nullptr);
    for (uint32_t key = 0x301F0; key <= 0x301F9; ++key)
        EXPECT_EQ(FindKey(g_ExpertParamLabelsCard, key), nullptr) << std::hex << key;
}

// Rows around the gaps and the groups that share one label, as (row, key, label).
TEST(ExpertParamLabels, SelectedRows)
{
    struct Row {
        const std::vector<ExpertParamLabel>& table;
        size_t row;
        uint32_t key;
        const char* label;
    };
    // Each row sits at a gap edge or at the start or end of a group; for example, card rows 58 and
    // 59 lie on either side of the jump from 0x301EF to 0x301FA.
    const Row rows[] = {
        {g_ExpertParamLabelsBase, 12, 0x3007E, "[mode no connected led 1-0]"},
        {g_ExpertParamLabelsBase, 31, 0x30091, "[mode u3 hdd sleep led 7-6]"},
        {g_ExpertParamLabels2208, 68, 0x300B9, "[mode power adapter led 1-0]"},
        {g_ExpertParamLabels2208, 69, 0x300BA, "[mode power adapter led 3-2]"},
        {g_ExpertParamLabels2208, 70, 0x300BC, "[mode power adapter led 5-4]"},
        {g_ExpertParamLabels2208, 71, 0x300BD, "[mode power adapter led 7-6]"},
        {g_ExpertParamLabels2208, 74, 0x300C0, "[uasp option]"},
        {g_ExpertParamLabelsCard, 58, 0x301EF, "[gpio 10-7]"},
        {g_ExpertParamLabelsCard, 59, 0x301FA, "[QRT1 option]"},
        {g_ExpertParamLabelsCard, 76, 0x3020B, "[Hidden size]"},
        {g_ExpertParamLabelsCard, 77, 0x3020C, "[Password]"},
        {g_ExpertParamLabelsCard, 84, 0x30213, "[Password]"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "row " << r.row);
        ASSERT_LT(r.row, r.table.size());
        EXPECT_EQ(r.table[r.row].key, r.key);
        EXPECT_EQ(r.table[r.row].label, QString::fromLatin1(r.label));
    }
    // All eight keys from 0x3020C to 0x30213 (rows 77 to 84) must be found and carry the same
    // label.
    for (uint32_t key = 0x3020C; key <= 0x30213; ++key) {
        const ExpertParamLabel* row = FindKey(g_ExpertParamLabelsCard, key);
        ASSERT_NE(row, nullptr) << std::hex << key;
        EXPECT_EQ(row->label, QStringLiteral("[Password]"));
    }
}

// Only the three exact tags listed first map to a table. The neighbouring values, -1, 1 and
// 0x30089 must give an empty span.
TEST(ExpertParamLabels, TableByChipFamily)
{
    const struct {
        zelpro::ChipFamilyTag family;
        const std::vector<ExpertParamLabel>* table;
    } cases[] = {
        {0, &g_ExpertParamLabelsBase},
        {0x22080000, &g_ExpertParamLabels2208},
        {0x31545251, &g_ExpertParamLabelsCard},
        {-1, nullptr},
        {1, nullptr},
        {0x22080001, nullptr},
        {0x22060000, nullptr},
        {0x30089, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.family);
        const std::span<const ExpertParamLabel> found = ExpertParamLabelsFor(c.family);
        if (c.table == nullptr) {
            EXPECT_TRUE(found.empty());
        } else {
            // Comparing data pointers requires the span to view the global vector itself and not a
            // copy.
            EXPECT_EQ(found.data(), c.table->data());
            EXPECT_EQ(found.size(), c.table->size());
        }
    }
}
