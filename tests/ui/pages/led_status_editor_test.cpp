// The LED words without widgets: composing a status's words from the LED choices,
// reading them back, the power-saving status, the disk-access merge and the presets.
#include "ui/pages/led_status_editor.h"

#include <gtest/gtest.h>

using namespace zelpro;

namespace {

struct Image {
    ParameterMap map;
    ParameterWords words{map, kParamBaseKey2208};
    DiskAccessLedWords sets{};
    uint32_t Word(int n) const
    {
        const auto it = map.find(kParamBaseKey2208 + uint32_t(n));
        return it == map.end() ? 0 : it->second;
    }
    // What ImageDocument::LoadLedWords does, for an image without a document.
    void LoadLedWords()
    {
        sets[0] = {words[16] & 0xF1FFFFFF, words[17], 0, 0};
        sets[1] = {words[20] & 0xF1FFFFFF, words[21], 0, 0};
    }
};

LedChoices Leds(LedChoice led0, LedChoice led1 = {kLedOff, 64}, LedChoice led2 = {kLedOff, 64})
{
    return {led0, led1, led2};
}

struct ComposeCase {
    const char* name;
    bool diskAccess;
    LedChoices leds;
    int ledCount;
    LedStateWords expected;
};

class ComposeLedStateTest : public ::testing::TestWithParam<ComposeCase> {};

TEST_P(ComposeLedStateTest, StateAndBrightnessWords)
{
    const ComposeCase& c = GetParam();
    EXPECT_EQ(ComposeLedState(c.diskAccess, c.leds, c.ledCount), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComposeLedStateTest,
    ::testing::Values(
        // Fixed at full brightness is mode 0, one step less is mode 4.
        ComposeCase{"fixedAt64", false, Leds({kLedFixed, 64}), 3, {0x200, 0x40}},
        ComposeCase{"fixedAt63", false, Leds({kLedFixed, 63}), 3, {0x40200, 0x3F}},
        // A blink mode keeps no brightness, a fade mode keeps its own.
        ComposeCase{"blinkAndFadeDiskAccess", true, Leds({kLedBlink500ms, 50}, {kLedFade4s, 20}), 3,
                    {0x3032030C, 0x1400}},
        ComposeCase{"allOffDiskAccess", true, Leds({kLedOff, 9}), 3, {0x0, 0x0}},
        ComposeCase{"threeLeds", false, Leds({kLedBlink1s, 9}, {kLedFixed, 64}, {kLedFade8s, 33}), 3,
                    {0x01C30E00, 0x214000}},
        // The KV2301 page stores LED 2 as off whatever it holds.
        ComposeCase{"twoLedsOnly", false, Leds({kLedFixed, 64}, {kLedFixed, 64}, {kLedFixed, 64}), 2, {0x600, 0x4040}},
        ComposeCase{"twoLedsOnlyDiskAccess", true, Leds({kLedFixed, 64}, {kLedFixed, 64}, {kLedFade2s, 64}), 2,
                    {0x3000030C, 0x4040}},
        // No radio checked: used, mode 0, no brightness.
        ComposeCase{"noRadio", true, Leds({kLedNoRadio, 30}, {kLedNoRadio, 30}, {kLedNoRadio, 30}), 3,
                    {0x7000071C, 0x0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LedStatusWordsTest, GroupPlaces)
{
    const std::vector<std::pair<int, int>> places = {{0, 12}, {1, 16}, {2, 20}, {5, 24}, {6, 28}, {7, 32}};
    for (const auto& [status, word] : places)
        EXPECT_EQ(LedGroupFirstWord(status), word) << status;
    for (int status = 0; status < kLedStatusCount; ++status)
        EXPECT_EQ(IsDiskAccessStatus(status), status == 3 || status == 4) << status;
}

TEST(LedStatusWordsTest, StoredGroupWordsAndSets)
{
    Image image;
    image.sets = {{{1, 2, 3, 4}, {5, 6, 7, 8}}};
    StoreLedStatus(kLedConnectedUsb2, Leds({kLedFade2s, 63}, {kLedBlink100ms, 5}), 3, image.words, image.sets);
    // g = 0x0E00 - LED 2's used bit + modes 5 and 1 in bits 16-21.
    EXPECT_EQ(image.Word(16), 0x06000000u);
    EXPECT_EQ(image.Word(17), 0u);
    EXPECT_EQ(image.Word(18), 0x000D0000u);
    EXPECT_EQ(image.Word(19), 0x3Fu);
    // Elements 2 and 3 of both sets are zeroed by every store.
    EXPECT_EQ(image.sets, (DiskAccessLedWords{{{1, 2, 0, 0}, {5, 6, 0, 0}}}));

    StoreLedStatus(kLedDiskAccessUsb3, Leds({kLedFixed, 64}), 3, image.words, image.sets);
    EXPECT_EQ(image.sets[1], (std::array<uint32_t, 4>{0x10000104, 0x40, 0, 0}));
    EXPECT_EQ(image.sets[0], (std::array<uint32_t, 4>{1, 2, 0, 0}));
}

TEST(LedStatusWordsTest, PowerSavingIsAlwaysTwoZeroZeroZero)
{
    Image image;
    StoreLedStatus(kLedPowerSaving, Leds({kLedFixed, 10}, {kLedFade2s, 10}, {kLedBlink1s, 1}), 3, image.words,
                   image.sets);
    EXPECT_EQ((std::array{image.Word(32), image.Word(33), image.Word(34), image.Word(35)}),
              (std::array<uint32_t, 4>{2, 0, 0, 0}));
    // Nothing of it reads as a lit LED.
    for (const LedShown& led : ReadLedStatus(kLedPowerSaving, image.words, image.sets, 3))
        EXPECT_EQ(led, (LedShown{kLedOff, std::nullopt}));
}

// Every radio of every LED, in every status with a place of its own, reads back as
// it was stored; fixed and fade modes bring their brightness back.
TEST(LedStatusWordsTest, EveryChoiceRoundTripsInEveryStatus)
{
    for (int status = 0; status < kLastLedStatus; ++status)
        for (int ledCount : {2, 3})
            for (int radio = 0; radio < kLedRadioCount; ++radio)
                for (int brightness : {1, 37, 63, 64}) {
                    SCOPED_TRACE(testing::Message() << "status " << status << " leds " << ledCount << " radio "
                                                    << radio << " brightness " << brightness);
                    // Each LED a different choice, so that a LED read from another's bits shows.
                    const LedChoices leds = {LedChoice{radio, brightness},
                                             LedChoice{(radio + 3) % kLedRadioCount, brightness ^ 1},
                                             LedChoice{(radio + 5) % kLedRadioCount, 65 - brightness}};
                    Image image;
                    StoreLedStatus(status, leds, ledCount, image.words, image.sets);
                    const LedShownSet shown = ReadLedStatus(status, image.words, image.sets, ledCount);
                    for (int k = 0; k < kMaxLeds; ++k) {
                        const LedChoice& stored = leds[size_t(k)];
                        LedShown expected{kLedOff, std::nullopt};
                        if (k < ledCount && stored.radio != kLedOff) {
                            expected.radio = stored.radio;
                            const bool blink = stored.radio >= kLedBlink100ms && stored.radio <= kLedBlink1s;
                            if (!blink)
                                expected.brightness = stored.brightness;
                        }
                        EXPECT_EQ(shown[size_t(k)], expected) << "LED " << k;
                    }
                }
}

TEST(LedStatusWordsTest, ReadsModesZeroAndFourAsFixedAndUnusedAsOff)
{
    Image image;
    // Group of status 2: LED 0 mode 4, LED 1 used with mode 0, LED 2 with a mode but unused.
    image.words[20] = 0x06000000;
    image.words[22] = (4u << 16) | (0u << 19) | (6u << 22);
    image.words[23] = 0x00302010;
    const LedShownSet shown = ReadLedStatus(kLedConnectedUsb3, image.words, image.sets, 3);
    EXPECT_EQ(shown[0], (LedShown{kLedFixed, 0x10}));
    EXPECT_EQ(shown[1], (LedShown{kLedFixed, 0x20}));
    EXPECT_EQ(shown[2], (LedShown{kLedOff, std::nullopt}));
}

TEST(DiskAccessMergeTest, PresetRowZeroSavedUntouched)
{
    Image image;
    CopyLedPreset(g_ledSchemaPresets2208[0], image.words);
    image.LoadLedWords();
    // Status 0 shown and stored as it is (every LED off in row 0).
    const LedShownSet shown = ReadLedStatus(kLedNotConnected, image.words, image.sets, 3);
    LedChoices leds{};
    for (int k = 0; k < 3; ++k)
        leds[size_t(k)] = {shown[size_t(k)].radio, shown[size_t(k)].brightness.value_or(64)};
    StoreLedStatus(kLedNotConnected, leds, 3, image.words, image.sets);
    MergeDiskAccessSets(image.words, image.sets);
    EXPECT_EQ(image.Word(16), 0x12010104u);
    EXPECT_EQ(image.Word(20), 0x12010104u);
    EXPECT_EQ(image.Word(17), 0u);
    EXPECT_EQ(image.Word(21), 0u);
}

TEST(DiskAccessMergeTest, LedLitWhileConnectedButOffForDiskAccessIsFixedAtOne)
{
    Image image;
    image.words[16] = 0x02000000; // LED 0 lit while connected on USB 2.0
    image.words[17] = 0x55;
    image.words[20] = 0x0C000000; // LEDs 1 and 2 lit on USB 3.0
    StoreLedStatus(kLedDiskAccessUsb2, Leds({kLedOff, 40}, {kLedFixed, 20}), 3, image.words, image.sets);
    StoreLedStatus(kLedDiskAccessUsb3, Leds({kLedBlink1s, 40}, {kLedOff, 20}, {kLedOff, 20}), 3, image.words,
                   image.sets);
    MergeDiskAccessSets(image.words, image.sets);
    // Set 0: LED 0 becomes fixed at brightness 1; LED 1 keeps its own choice.
    EXPECT_EQ(image.sets[0][0], 0x20200208u | 0x10040104u);
    EXPECT_EQ(image.sets[0][1], 0x1401u);
    // Set 1: LEDs 1 and 2 become fixed at 1; LED 0 blinks on.
    EXPECT_EQ(image.sets[1][0], 0x10030104u | 0x20200208u | 0x41000410u);
    EXPECT_EQ(image.sets[1][1], 0x010100u);
    EXPECT_EQ(image.Word(16), 0x02000000u | image.sets[0][0]);
    EXPECT_EQ(image.Word(17), image.sets[0][1]);
    EXPECT_EQ(image.Word(20), 0x0C000000u | image.sets[1][0]);
    EXPECT_EQ(image.Word(21), image.sets[1][1]);
}

TEST(LedPresetTest, TablesAndCopy)
{
    ASSERT_EQ(g_ledSchemaPresets2301.size(), 7u);
    for (size_t row = 0; row < 7; ++row)
        EXPECT_EQ(g_ledSchemaPresets2301[row], g_ledSchemaPresets2208[row]);
    Image image;
    image.words[11] = 0xAB;
    image.words[36] = 0xCD;
    CopyLedPreset(g_ledSchemaPresets2208[8], image.words);
    EXPECT_EQ(image.Word(12), 0x08000000u);
    EXPECT_EQ(image.Word(17), 0x404040u);
    EXPECT_EQ(image.Word(35), 0u);
    EXPECT_EQ(image.Word(32), 2u);
    EXPECT_EQ(image.Word(11), 0xABu);
    EXPECT_EQ(image.Word(36), 0xCDu);
}

TEST(LedPresetTest, ClearLedUseTakesTheLedOutOfEveryStatus)
{
    Image image;
    CopyLedPreset(g_ledSchemaPresets2208[8], image.words);
    image.LoadLedWords();
    ClearLedUse(2, image.words, image.sets);
    for (int word : {12, 16, 20, 24, 28, 32})
        EXPECT_EQ(image.Word(word) & ((1u << 4) | (1u << 27)), 0u) << word;
    EXPECT_EQ(image.Word(16), 0x73F5071Cu & ~((1u << 4) | (1u << 27)));
    EXPECT_EQ(image.sets[0][0], 0x71F5070Cu);
    EXPECT_EQ(image.sets[1][0], 0x71F5070Cu);
    // LED 1's bits stay.
    EXPECT_NE(image.Word(20) & (1u << 26), 0u);
    EXPECT_NE(image.sets[0][0] & (1u << 3), 0u);
}

TEST(LedPresetTest, EnablingRule)
{
    for (bool custom : {false, true})
        for (int status = 0; status < kLedStatusCount; ++status)
            for (bool wired : {false, true})
                EXPECT_EQ(LedControlsEnabled(custom, status, wired), custom && wired && status != 7);
}

} // namespace
