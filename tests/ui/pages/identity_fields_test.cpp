// The identity fields without widgets: edit rules, descriptor block reading and
// the checked save, text slots in parameter words, the custom INQUIRY words.
#include "ui/pages/identity_fields.h"

#include "image/image_document.h"

#include <gtest/gtest.h>

#include <climits>

using namespace zelpro;

namespace {

// ---- edit rules ---------------------------------------------------------------------

struct RuleCase {
    // Case meaning: "both" expects the same verdict from the 2208 and 2301 rule sets, while "2208"
    // or "2301" expects the rule on that set only and NoRule on the other.
    const char* page; // "both", "2208" or "2301"
    int id;
    QString text;
    // Passed as the last argument of JudgeEdit; for 1006 it switches between a hex-digit check
    // ("SN-1" rejected) and a plain 30-character limit ("SN-1" accepted).
    bool serialIsNumber;
    bool accepted;
};

class EditRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(EditRuleTest, PageRuleDecidesTheTypedText)
{
    const RuleCase& c = GetParam();
    const std::string page = c.page;
    // Each id is given "0" as its accepted text so that every case's text, the empty one included,
    // differs from it and gets judged rather than reported as Unchanged.
    const ControlTextMap accepted{{c.id, QStringLiteral("0")}};
    const auto verdictOn = [&](const EditRules& rules) {
        return JudgeEdit(rules, accepted, c.id, c.text, c.serialIsNumber);
    };
    const EditVerdict expected = c.accepted ? EditVerdict::Accepted : EditVerdict::Rejected;
    // A page without the rule leaves the edit alone.
    EXPECT_EQ(verdictOn(EditRules2208()), page == "2301" ? EditVerdict::NoRule : expected);
    // Mirror of the line above: a rule that only the 2208 set has must leave a 2301 edit as
    // NoRule.
    EXPECT_EQ(verdictOn(EditRules2301()), page == "2208" ? EditVerdict::NoRule : expected);
}

// Thirty hex digits in mixed case, the longest numeric serial the rules accept; one more digit is
// rejected.
const QString k30Hex = QStringLiteral("0123456789ABCDEF0123456789abcd");

// Read from the cases: 1004 takes at most four hex digits, 1038 refuses a leading space, 1027
// takes Latin-1 letters such as é but not CJK, 1048 allows two decimals, and on 2208 1050 is a
// decimal from 0 to 255 with empty allowed.
INSTANTIATE_TEST_SUITE_P(
    Rules, EditRuleTest,
    ::testing::Values(
        RuleCase{"both", 1004, QString(), true, true}, RuleCase{"both", 1004, "6e4B", true, true},
        RuleCase{"both", 1004, "6e4b0", true, false}, RuleCase{"both", 1005, "6g", true, false},
        RuleCase{"both", 1038, " 100", true, false},
        RuleCase{"both", 1006, k30Hex, true, true}, RuleCase{"both", 1006, k30Hex + "0", true, false},
        RuleCase{"both", 1006, "SN-1", true, false}, RuleCase{"both", 1006, "SN-1", false, true},
        RuleCase{"both", 1006, QString(30, u'z'), false, true},
        RuleCase{"both", 1006, QString(31, u'z'), false, false},
        RuleCase{"both", 1027, "TAVRIMEX", true, true}, RuleCase{"both", 1027, "TAVRIMEX1", true, false},
        RuleCase{"both", 1027, QString::fromUtf8("Caf\u00e9"), true, true},
        RuleCase{"both", 1027, QString::fromUtf8("\u4e2d"), true, false},
        RuleCase{"both", 1028, QString(16, u'p'), true, true}, RuleCase{"both", 1028, QString(17, u'p'), true, false},
        RuleCase{"both", 1048, "1.00", true, true}, RuleCase{"both", 1048, "1.000", true, false},
        RuleCase{"2208", 1050, "255", true, true}, RuleCase{"2208", 1050, "256", true, false},
        RuleCase{"2208", 1050, "-1", true, false}, RuleCase{"2208", 1050, "1a", true, false},
        RuleCase{"2208", 1050, "99999999999", true, false}, RuleCase{"2208", 1050, QString(), true, true},
        RuleCase{"2301", 1063, "12345678", true, true}, RuleCase{"2301", 1066, "123456789", true, false},
        RuleCase{"2301", 1065, QString::fromUtf8("\u00ff"), true, true},
        RuleCase{"2301", 1016, "1.5", true, true}, RuleCase{"2301", 1016, "1,5", true, false},
        RuleCase{"2301", 1011, "12 MB?", true, true}, RuleCase{"2301", 1014, QString::fromUtf8("\u4e2d"), true, true}));

// Covers the verdicts besides Accepted and Rejected: equal text gives Unchanged, an id the rules
// lack gives NoRule whatever its length, and a missing map entry stands for the empty text.
TEST(EditVerdictTest, UnchangedAndUnruledAndFirstEntry)
{
    const EditRules rules = IdentityEditRules();
    ControlTextMap accepted{{1004, "12"}};
    EXPECT_EQ(JudgeEdit(rules, accepted, 1004, "12", true), EditVerdict::Unchanged);
    // The manufacturer and product strings are checked only on save.
    EXPECT_EQ(JudgeEdit(rules, accepted, 1007, QString(40, u'x'), true), EditVerdict::NoRule);
    // An edit never entered counts as having accepted the empty text.
    EXPECT_EQ(JudgeEdit(rules, {}, 1005, QString(), true), EditVerdict::Unchanged);
    // With no entry the implied accepted text is empty, so "1" counts as a change and is judged by
    // the 1005 rule.
    EXPECT_EQ(JudgeEdit(rules, {}, 1005, "1", true), EditVerdict::Accepted);
}

// ---- decimal fields -------------------------------------------------------------------

TEST(DecimalFieldTest, ValueOrMessageNeverAThrow)
{
    QString message;
    // Leading zeros are allowed and empty text reads as 0, neither of them setting a message.
    EXPECT_EQ(ReadDecimalField("007", "size", &message), 7);
    EXPECT_EQ(ReadDecimalField(QString(), "size", &message), 0);
    // A number past the int range saturates at INT32_MAX instead of failing.
    EXPECT_EQ(ReadDecimalField("99999999999", "size", &message), INT32_MAX);
    EXPECT_TRUE(message.isEmpty());
    // Sign, spaces, trailing letters and a decimal point each give nullopt, with a message quoting
    // the field label and the text; clearing first ensures the message comes from this call.
    for (const QString& text : {QStringLiteral("-7"), QStringLiteral(" 7"), QStringLiteral("7a"), QStringLiteral("1.5")}) {
        message.clear();
        EXPECT_EQ(ReadDecimalField(text, "hidden size", &message), std::nullopt) << text.toStdString();
        EXPECT_EQ(message, QStringLiteral("The hidden size \"%1\" is not a decimal number.").arg(text));
    }
}

// ---- USB identity -----------------------------------------------------------------------

// A descriptor block as the sample images have it: 408 bytes, VID 6E4B, PID 6C2F,
// release 1.00, both id copies, the three strings at their places.
DescriptorBlock SampleBlock(int base = 0, size_t size = 408)
{
    // Unset bytes stay 0xEE, so a field the reader takes from the wrong place shows up as non-zero
    // filler; at() throws instead of writing past the end.
    DescriptorBlock block(size, 0xEE);
    const auto put = [&](size_t at, std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes)
            block.at(at++) = b;
    };
    // Ids are stored little-endian: VID 0x6E4B as 4B 6E, PID 0x6C2F as 2F 6C, release 0x0100 as 00
    // 01; this copy is always at 8, the second at base + 96.
    put(8, {0x4B, 0x6E, 0x2F, 0x6C, 0x00, 0x01});
    put(size_t(base) + 96, {0x4B, 0x6E, 0x2F, 0x6C, 0x00, 0x01});
    const auto putString = [&](size_t at, const QString& text) {
        // String descriptor layout: bLength = 2·units + 2, descriptor type 3, then UTF-16LE units;
        // "Zelpro" has 6 units, so bLength is 14.
        put(at, {uint8_t(2 * text.size() + 2), 3});
        for (qsizetype i = 0; i < text.size(); ++i)
            put(at + 2 + 2 * size_t(i), {uint8_t(text[i].unicode() & 0xFF), uint8_t(text[i].unicode() >> 8)});
    };
    putString(size_t(base) + 144, "Zelpro");
    putString(size_t(base) + 212, "Sample Disk KV2208");
    putString(size_t(base) + 344, "220800000001");
    return block;
}

// Ids read back as lowercase hex without leading zeros, so release 0x0100 becomes "100".
const UsbIdentityTexts kSampleTexts{"6e4b", "6c2f", "100", "Zelpro", "Sample Disk KV2208", "220800000001"};

TEST(UsbIdentityTest, ReadsIdsFromTheFirstCopyAndStringsByTheirLength)
{
    EXPECT_EQ(ReadUsbIdentity(SampleBlock(), 0), kSampleTexts);
    DescriptorBlock newGeneration = SampleBlock(kNewGenerationDescriptorBase, 500);
    newGeneration[96] = 0x99; // the old place of the second copy means nothing here
    newGeneration[176] = 0x12; // nor does the second copy: ids come from 8-13
    // Only the strings move with the base; both altered bytes lie outside what the reader uses.
    EXPECT_EQ(ReadUsbIdentity(newGeneration, kNewGenerationDescriptorBase), kSampleTexts);
}

TEST(UsbIdentityTest, OddAndShortLengthsAndWideUnits)
{
    // Each edit below changes one string so the three effects are checked in one read.
    DescriptorBlock block = SampleBlock();
    // L = 5: three bytes, the last one a unit of its own.
    block[344] = 5;
    // With L = 5 the text spans bytes 346..348: 'A' 0 form one unit, and the lone 'B' is read as a
    // unit by itself.
    block[346] = 'A';
    block[347] = 0;
    block[348] = 'B';
    // L = 2: no text at all.
    block[212] = 2;
    // UTF-16 units above 0xFF.
    block[144] = 6;
    // Units 0x4E2D and 0x6587, low byte first, check that the high byte is kept.
    block[146] = 0x2D;
    block[147] = 0x4E;
    block[148] = 0x87;
    block[149] = 0x65;
    const UsbIdentityTexts texts = ReadUsbIdentity(block, 0);
    EXPECT_EQ(texts.serial, "AB");
    EXPECT_EQ(texts.product, QString());
    EXPECT_EQ(texts.manufacturer, QString::fromUtf8("\u4e2d\u6587"));
}

TEST(UsbIdentityTest, FieldsOutsideTheBlockReadAsEmpty)
{
    // Cut inside the serial's descriptor: the serial is empty, the rest is read.
    UsbIdentityTexts expected = kSampleTexts;
    expected.serial.clear();
    DescriptorBlock block = SampleBlock();
    // 354 bytes end inside the serial's 26-byte descriptor (344..369), so only the serial is
    // dropped.
    block.resize(344 + 10);
    EXPECT_EQ(ReadUsbIdentity(block, 0), expected);
    // A length byte pointing past the end.
    block = SampleBlock();
    // 0xFF claims bytes up to 598, far past 408, which reads as empty rather than as a partial
    // string.
    block[344] = 0xFF;
    EXPECT_EQ(ReadUsbIdentity(block, 0), expected);
    // Too short for the serial's length byte, then for the product id, then nothing at all.
    block.resize(300);
    EXPECT_EQ(ReadUsbIdentity(block, 0).serial, QString());
    // Eleven bytes hold the VID at 8..9, but the PID needs byte 11 as well, so it reads empty.
    block.resize(11);
    const UsbIdentityTexts ids = ReadUsbIdentity(block, 0);
    EXPECT_EQ(ids.vendorId, "6e4b");
    EXPECT_EQ(ids.productId, QString());
    EXPECT_EQ(ReadUsbIdentity({}, 0), UsbIdentityTexts{});
    // The newer generation's serial at 424 lies outside a 408-byte block.
    EXPECT_EQ(ReadUsbIdentity(SampleBlock(), kNewGenerationDescriptorBase).serial, QString());
}

TEST(UsbIdentityTest, StoresBothIdCopiesAndTheStringsThenReadsThemBack)
{
    // An empty release is stored as 0 and reads back "0"; the manufacturer is exactly at the
    // 30-unit limit.
    const UsbIdentityTexts edited{"abcd", "12", "", QString(30, u'M'), QString::fromUtf8("Disk \u4e2d"), "SN1"};
    for (const int base : {0, kNewGenerationDescriptorBase}) {
        SCOPED_TRACE(base);
        DescriptorBlock block = SampleBlock(base, 500);
        const DescriptorBlock before = block;
        QString message;
        // Prepare checks the texts against the block size and base before any byte is touched;
        // StoreInto then writes what was checked.
        const auto update = UsbDescriptorUpdate::Prepare(edited, block.size(), base, &message);
        ASSERT_TRUE(update) << message.toStdString();
        update->StoreInto(block);
        EXPECT_EQ(ReadUsbIdentity(block, base), (UsbIdentityTexts{"abcd", "12", "0", QString(30, u'M'),
                                                                  QString::fromUtf8("Disk \u4e2d"), "SN1"}));
        const size_t second = size_t(base) + 96;
        // "abcd" is stored as CD AB, "12" as 12 00, and the empty release as 00 00.
        EXPECT_EQ(std::vector<uint8_t>(block.begin() + 8, block.begin() + 14),
                  (std::vector<uint8_t>{0xCD, 0xAB, 0x12, 0x00, 0x00, 0x00}));
        EXPECT_EQ(std::vector<uint8_t>(block.begin() + long(second), block.begin() + long(second) + 6),
                  (std::vector<uint8_t>{0xCD, 0xAB, 0x12, 0x00, 0x00, 0x00}));
        // 30 units: bLength 62.
        EXPECT_EQ(block[size_t(base) + 144], 62);
        EXPECT_EQ(block[size_t(base) + 145], 3);
        // Unit 5 of "Disk 中" is 0x4E2D, at byte 214 + 2·5 = 224.
        EXPECT_EQ(block[size_t(base) + 214 + 10], 0x2D);
        EXPECT_EQ(block[size_t(base) + 214 + 11], 0x4E);
        // Only the bytes of the ids and the descriptors changed.
        std::vector<size_t> changed;
        for (size_t i = 0; i < block.size(); ++i)
            if (block[i] != before[i])
                changed.push_back(i);
        for (size_t i : changed) {
            const bool inIds = (i >= 8 && i < 14) || (i >= second && i < second + 6);
            // The old product had 38 bytes, so passing this check shows the tail beyond the new,
            // shorter descriptor is left as it was and only bLength bounds the text.
            const bool inStrings = (i >= size_t(base) + 144 && i < size_t(base) + 144 + 62)
                                   || (i >= size_t(base) + 212 && i < size_t(base) + 212 + 16)
                                   || (i >= size_t(base) + 344 && i < size_t(base) + 344 + 8);
            EXPECT_TRUE(inIds || inStrings) << i;
        }
    }
}

TEST(UsbIdentityTest, ALongHexIdKeepsItsLowSixteenBits)
{
    // A null message pointer is accepted when the texts pass.
    const auto update = UsbDescriptorUpdate::Prepare({"12345", "", "", "", "", ""}, 408, 0, nullptr);
    ASSERT_TRUE(update);
    DescriptorBlock block(408, 0);
    update->StoreInto(block);
    // "12345" is 0x12345; only the low 16 bits 0x2345 are stored, as 45 23.
    EXPECT_EQ(block[8], 0x45);
    EXPECT_EQ(block[9], 0x23);
}

struct RefusalCase {
    const char* name;
    UsbIdentityTexts texts;
    size_t blockSize;
    int base;
    QString message;
};

class UsbRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(UsbRefusalTest, RefusesWithTheFirstFaultAndWritesNothing)
{
    const RefusalCase& c = GetParam();
    QString message;
    // A refused Prepare yields nothing to store, so no block can change; the message names only
    // the first fault found.
    EXPECT_FALSE(UsbDescriptorUpdate::Prepare(c.texts, c.blockSize, c.base, &message));
    EXPECT_EQ(message, c.message);
}

UsbIdentityTexts With(QString UsbIdentityTexts::*field, const QString& text)
{
    UsbIdentityTexts texts = kSampleTexts;
    texts.*field = text;
    return texts;
}

// The size refusals name the first field that doesn't fit: the second id copy needs bytes 96..101,
// so 101 bytes miss the release at 100..101, and the 18-unit product needs 212 + 38 = 250 bytes,
// one more than 249.
INSTANTIATE_TEST_SUITE_P(
    Refusals, UsbRefusalTest,
    ::testing::Values(
        RefusalCase{"manufacturer31", With(&UsbIdentityTexts::manufacturer, QString(31, u'm')), 408, 0,
                    "Manufacture string cannot be longer than 30 characters."},
        RefusalCase{"product31", With(&UsbIdentityTexts::product, QString(31, u'p')), 408, 0,
                    "Product string cannot be longer than 30 characters."},
        RefusalCase{"serial31", With(&UsbIdentityTexts::serial, QString(31, u's')), 408, 0,
                    "serial number cannot be longer than 30 characters."},
        RefusalCase{"notHex", With(&UsbIdentityTexts::productId, "6g"), 408, 0,
                    "Cannot convert hex stirng 6g to integer."},
        RefusalCase{"nineDigits", With(&UsbIdentityTexts::deviceRelease, "123456789"), 408, 0,
                    "Cannot convert hex stirng 123456789 to integer. The length of the string should be less than 9."},
        // The newer generation's serial (424 + 26 bytes) does not fit 408 bytes.
        RefusalCase{"newGenerationSerial", kSampleTexts, 408, kNewGenerationDescriptorBase,
                    "The image's USB descriptor block holds 408 bytes, too few for the Serial Number."},
        RefusalCase{"emptyBlock", kSampleTexts, 0, 0,
                    "The image's USB descriptor block holds 0 bytes, too few for the Vendor ID."},
        RefusalCase{"secondIdCopy", kSampleTexts, 101, 0,
                    "The image's USB descriptor block holds 101 bytes, too few for the Device Revision."},
        RefusalCase{"product", kSampleTexts, 212 + 37, 0,
                    "The image's USB descriptor block holds 249 bytes, too few for the Product String."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsbIdentityTest, ExactFitIsAccepted)
{
    // A 30-unit serial ends at element 405: a block of 406 holds it.
    const UsbIdentityTexts texts = With(&UsbIdentityTexts::serial, QString(30, u'1'));
    // 344 + 2 + 60 = 406, so 406 bytes are enough and 405 are one short.
    EXPECT_TRUE(UsbDescriptorUpdate::Prepare(texts, 406, 0, nullptr));
    EXPECT_FALSE(UsbDescriptorUpdate::Prepare(texts, 405, 0, nullptr));
}

// ---- text slots and INQUIRY words ------------------------------------------------------------

struct Words {
    ParameterMap map;
    // The map is declared first, so it exists before words is built over it; word n lives at key
    // kParamBaseKey2208 + n.
    ParameterWords words{map, kParamBaseKey2208};
    // map.at throws for a word never written, so reading an untouched word fails the test rather
    // than returning zero.
    uint32_t Word(int n) const { return map.at(kParamBaseKey2208 + uint32_t(n)); }
};

TEST(AnsiSlotTest, PackedLittleEndianZeroPaddedAndCut)
{
    Words w;
    w.words[40] = 0xA1A2A3A4;
    WriteAnsiSlot(w.words, 38, 8, QString::fromUtf8("Ab\u00e9\u4e2d"));
    // Bytes 41 62 E9 3F: é fits in one byte, but 中 has no single-byte form and becomes '?'; the
    // unused byte and word 39 are zeroed.
    EXPECT_EQ(w.Word(38), 0x3FE96241u); // 'A' 'b' 0xE9 '?'
    EXPECT_EQ(w.Word(39), 0u);
    EXPECT_EQ(ReadAnsiSlot(w.words, 38, 8), QString::fromUtf8("Ab\u00e9?"));
    // Longer than its slot: cut at 8 bytes, the next word untouched.
    WriteAnsiSlot(w.words, 38, 8, "ABCDEFGHIJ");
    // Only the first 8 bytes, "ABCDEFGH", are stored across words 38 and 39.
    EXPECT_EQ(w.Word(38), 0x44434241u);
    EXPECT_EQ(w.Word(39), 0x48474645u);
    EXPECT_EQ(w.Word(40), 0xA1A2A3A4u);
    EXPECT_EQ(ReadAnsiSlot(w.words, 38, 8), "ABCDEFGH");
    // Reading stops at the first zero byte.
    w.words[48] = 0x00430041;
    EXPECT_EQ(ReadAnsiSlot(w.words, 48, 4), "A");
}

TEST(InquiryWordsTest, CustomTextsStoredAndReadBack)
{
    Words w;
    // Word 36 has another bit set, to show the custom flag is ORed in rather than overwriting the
    // word.
    w.words[36] = 0x01000000;
    w.words[48] = 0x11223344;
    StoreInquiry(w.words, true, {"ABC", "Flash Disk 3.0 Pro", "2.1"}, false);
    // The flag is bit 16: 0x01000000 | 0x00010000.
    EXPECT_EQ(w.Word(36), 0x01010000u);
    // 3 vendor bytes, then 5 zero bytes.
    EXPECT_EQ(w.Word(38), 0x00434241u);
    EXPECT_EQ(w.Word(39), 0u);
    // The 18-character product is cut to its 16-byte slot, words 40..43.
    EXPECT_EQ(ReadAnsiSlot(w.words, 40, 16), "Flash Disk 3.0 P");
    // Without the revision (ChipFamily 0), word 48 stays.
    EXPECT_EQ(w.Word(48), 0x11223344u);

    auto read = ReadCustomInquiry(w.words, false);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->vendor, "ABC");
    EXPECT_EQ(read->product, "Flash Disk 3.0 P");
    EXPECT_FALSE(read->revision);

    StoreInquiry(w.words, true, {"ABC", "P", "2.10x"}, true);
    // The revision gets one word, so "2.10x" is cut to "2.10": bytes 32 2E 31 30.
    EXPECT_EQ(w.Word(48), 0x30312E32u);
    read = ReadCustomInquiry(w.words, true);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->revision, QStringLiteral("2.10"));
    EXPECT_EQ(read->product, "P");
}

TEST(InquiryWordsTest, DefaultClearsTheBitAndTextsButKeepsTheRevision)
{
    Words w;
    StoreInquiry(w.words, true, {"VENDOR", "PRODUCT", "1.0"}, true);
    const uint32_t revision = w.Word(48);
    // With the flag off, the texts given are ignored: the bit and words 38..43 are cleared, while
    // word 48 keeps the old revision and the read reports no custom texts.
    StoreInquiry(w.words, false, {"ignored", "ignored", "x"}, true);
    EXPECT_EQ(w.Word(36), 0u);
    for (int n = 38; n <= 43; ++n)
        EXPECT_EQ(w.Word(n), 0u) << n;
    EXPECT_EQ(w.Word(48), revision);
    EXPECT_FALSE(ReadCustomInquiry(w.words, true));
}

} // namespace
