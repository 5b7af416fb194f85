/*
 * Implements the INQUIRY page: helpers that read, parse, rebuild and store a byte stream of page
 * entries packed into parameter words, helpers for the CD-ROM size field, and the dialog that
 * shows them. LoadParameters reads setting_'s words and parses the stream into the per-entry
 * checks and hex edits. CheckParameters and SaveParameters both run ReadControls, so a save builds
 * its values the same way the check does and writes nothing when ReadControls refuses. Only an
 * image of the 2208 chip family can be edited; for any other family the page shows the pages off
 * and saves nothing.
 */
#include "ui/pages/inquiry_dialog.h"

#include "ui/app/module_startup.h"
#include "ui/controls/transparent_check_box.h"
#include "ui/controls/x_group_box.h"
#include "ui/pages/identity_fields.h"
#include "ui/pages/setting_dialog.h"
#include "util/text.h"

#include <QButtonGroup>
#include <QLineEdit>
#include <QPainter>

namespace zelpro {

namespace {

// The page's colours: the group's title band and body, its caption and border.
const QColor kTitleBandColour(0x6F, 0x77, 0x7A);
const QColor kBodyColour(0xE5, 0xE5, 0xE5);
const QColor kGroupCaptionColour(0xD3, 0xDD, 0xE1);
const QColor kGroupBorderColour(0xC7, 0xC7, 0xC7);
constexpr int kBandAbove = 2;  // pixels above the group's top
constexpr int kBandBelow = 22; // pixels below it

using I = InquiryDialog;

// Each column's control ids run on from its first id by entry index; for example, entry 2's code
// edit is kFirstPageCodeEdit + 2.
constexpr int EntryCheck(int entry) { return I::kFirstEntryCheck + entry; }
constexpr int CodeEdit(int entry) { return I::kFirstPageCodeEdit + entry; }
constexpr int DataEdit(int entry) { return I::kFirstPageDataEdit + entry; }

// True for the kInquiryPageEntries ids from EntryCheck(0) on; the upper end is excluded.
bool IsEntryCheck(int id) { return id >= EntryCheck(0) && id < EntryCheck(kInquiryPageEntries); }

// Factory that TemplateDialog uses for each template item: it returns the custom widget for the
// two groups, the radios and every check, and nullptr for any other item.
QWidget* MakeCustomControl(const TemplateItem& item, QWidget* parent)
{
    switch (item.id) {
    case I::kInquiryGroup:
    case I::kCdRomGroup:
        return new CXGroupBox(parent);
    case I::kPagesOffRadio:
    case I::kPagesOnRadio:
        return new CTransparentCheckBox(true, parent);
    case I::kCdRomCheck:
        return new CTransparentCheckBox(false, parent);
    default:
        return IsEntryCheck(item.id) ? new CTransparentCheckBox(false, parent) : nullptr;
    }
}

// A code edit takes at most 2 hex digits (one byte), and a data edit takes at most two digits per
// data byte, so typing alone cannot exceed kMaxInquiryPageData bytes.
EditRules CustomPageRules()
{
    EditRules rules;
    for (int entry = 0; entry < kInquiryPageEntries; ++entry) {
        rules[CodeEdit(entry)] = {TextRule::HexDigits, 2};
        rules[DataEdit(entry)] = {TextRule::HexDigits, 2 * kMaxInquiryPageData};
    }
    return rules;
}

// Byte i of a stored word is bits 8i .. 8i + 7.
uint8_t ByteOf(uint32_t word, int i) { return uint8_t(word >> (8 * i)); }

// Two upper-case digits per byte, e.g. {0x0A, 0xFF} gives "0AFF"; empty data gives an empty text,
// which ReadControls reads back as no bytes.
QString DataText(const std::vector<uint8_t>& data)
{
    QString text;
    for (uint8_t byte : data)
        text += QString::asprintf("%02X", byte);
    return text;
}

} // namespace

// ---- the page stream and the CD-ROM size --------------------------------------------------

InquiryStream ReadInquiryStream(ParameterWords& words)
{
    // This is the insert-on-miss read used when loading. StoredInquiryStream reads through Value
    // on const words instead, so ReadControls can compare without touching the words.
    for (int j = 0; j < kInquiryStreamBytes / 4; ++j)
        (void)words[kInquiryStreamWord + j]; // inserted when absent
    return StoredInquiryStream(words);
}

InquiryStream StoredInquiryStream(const ParameterWords& words)
{
    // Byte i comes from byte i % 4 of word kInquiryStreamWord + i / 4; for example, i = 6 is byte
    // 2 of the second word.
    InquiryStream stream{};
    for (int i = 0; i < kInquiryStreamBytes; ++i)
        stream[size_t(i)] = ByteOf(words.Value(kInquiryStreamWord + i / 4), i % 4);
    return stream;
}

std::vector<InquiryPageEntry> ParseInquiryStream(const InquiryStream& stream)
{
    std::vector<InquiryPageEntry> entries;
    // The count byte is read as signed, so a value of 0x80 or more gives a negative count and no
    // entries; the count is also capped at kInquiryPageEntries.
    const int count = int8_t(stream[0]);
    size_t p = 1;
    for (int k = 0; k < count && k < kInquiryPageEntries; ++k) {
        // Each entry is a code byte, a length byte, then that many data bytes. Parsing stops at
        // the first entry whose header or data would run past the stream, or whose length exceeds
        // kMaxInquiryPageData, and keeps the entries before it.
        if (p + 2 > stream.size())
            break;
        const size_t length = stream[p + 1];
        if (length > size_t(kMaxInquiryPageData) || p + 2 + length > stream.size())
            break;
        InquiryPageEntry entry;
        entry.code = stream[p];
        entry.data.assign(stream.begin() + std::ptrdiff_t(p + 2), stream.begin() + std::ptrdiff_t(p + 2 + length));
        entries.push_back(std::move(entry));
        // For example, an entry with 3 data bytes that starts at p = 1 moves p to 6.
        p += 2 + length;
    }
    return entries;
}

// Rebuilding zero-fills after the last entry and writes the parsed count, so bytes left over after
// the last entry, an entry dropped by the parse, or a count byte that differs from the number
// parsed all make the two streams differ.
bool IsShownWhole(const InquiryStream& stream)
{
    const std::optional<InquiryStream> rebuilt = BuildInquiryStream(ParseInquiryStream(stream));
    return rebuilt && *rebuilt == stream;
}

// One count byte, plus two header bytes and the data bytes for each entry; entries with 3 and 0
// data bytes give 1 + 5 + 2 = 8.
int InquiryStreamLength(const std::vector<InquiryPageEntry>& entries)
{
    int length = 1;
    for (const InquiryPageEntry& entry : entries)
        length += 2 + int(entry.data.size());
    return length;
}

// Refuses too many entries, too long a total, or any entry longer than kMaxInquiryPageData.
// Because the total is checked first, every copy below stays inside the stream; the unused tail
// stays zero.
std::optional<InquiryStream> BuildInquiryStream(const std::vector<InquiryPageEntry>& entries)
{
    if (InquiryStreamLength(entries) > kInquiryStreamBytes || entries.size() > size_t(kInquiryPageEntries))
        return std::nullopt;
    InquiryStream stream{};
    stream[0] = uint8_t(entries.size());
    size_t p = 1;
    for (const InquiryPageEntry& entry : entries) {
        if (entry.data.size() > size_t(kMaxInquiryPageData))
            return std::nullopt;
        stream[p] = entry.code;
        stream[p + 1] = uint8_t(entry.data.size());
        std::copy(entry.data.begin(), entry.data.end(), stream.begin() + std::ptrdiff_t(p + 2));
        p += 2 + entry.data.size();
    }
    return stream;
}

// Every stream word is zeroed first, so no bytes of a longer earlier stream survive. Only the
// words covering `length` bytes are then written: length 8 writes 2 words, length 9 writes 3.
// Bytes are packed low byte first, the same way StoredInquiryStream reads them.
void StoreInquiryStream(ParameterWords& words, const InquiryStream& stream, int length)
{
    for (int j = 0; j < kInquiryStreamBytes / 4; ++j)
        words[kInquiryStreamWord + j] = 0;
    for (int j = 0; j < (length + 3) / 4 && j < kInquiryStreamBytes / 4; ++j) {
        uint32_t word = 0;
        for (int i = 0; i < 4; ++i)
            word |= uint32_t(stream[size_t(4 * j + i)]) << (8 * i);
        words[kInquiryStreamWord + j] = word;
    }
}

// The field is big-endian in bytes 2 and 3 of the word: for word 0x0F030000, byte 2 is 0x03 and
// byte 3 is 0x0F, giving 0x030F.
uint16_t ReadCdRomSizeField(ParameterWords& words)
{
    const uint32_t word = words[kCdRomSizeWord];
    return uint16_t(ByteOf(word, 2) << 8 | ByteOf(word, 3));
}

// The field counts 2 KB units minus one: field 0 gives 2 KB and field 99 gives 200 KB.
int CdRomKilobytes(uint16_t sizeField)
{
    return (int(sizeField) + 1) * 2;
}

// The inverse of CdRomKilobytes for sizes within the limits. An odd size rounds down: 201 gives
// field 99, which reads back as 200.
std::optional<uint16_t> CdRomSizeFieldFor(int64_t kilobytes)
{
    if (kilobytes < kMinCdRomKilobytes || kilobytes > kMaxCdRomKilobytes)
        return std::nullopt;
    return uint16_t(kilobytes / 2 - 1);
}

// Keeps the word's low 16 bits and puts the field back into bytes 2 and 3 in the order
// ReadCdRomSizeField reads them.
void StoreCdRomSizeField(ParameterWords& words, uint16_t sizeField)
{
    uint32_t& word = words[kCdRomSizeWord];
    word = (word & 0x0000FFFF) | uint32_t(sizeField >> 8) << 16 | uint32_t(sizeField & 0xFF) << 24;
}

// ---- the page ---------------------------------------------------------------------------

InquiryDialog::InquiryDialog(SettingDialog& setting, const ZelproSettings& settings, QWidget* parent)
    : TemplateDialog(kTemplateId, parent, MakeCustomControl), setting_(setting), settings_(settings)
{
    // Qt::Widget makes the page a child widget rather than a top-level window.
    setWindowFlags(Qt::Widget);
    OnInitDialog();
}

void InquiryDialog::OnInitDialog()
{
    RescaleUnlessAt96(settings_, false);
    MakeBold(settings_, {kPagesOffRadio, kPagesOnRadio, kCdRomCheck});
    for (int id : {kInquiryGroup, kCdRomGroup}) {
        if (auto* group = Item<CXGroupBox>(id)) {
            group->SetCaptionColour(kGroupCaptionColour);
            group->SetBorderColour(kGroupBorderColour);
            group->SetFontBold();
        }
    }
    if (auto* group = Item<CXGroupBox>(kInquiryGroup))
        group->setText(LoadStringResource(236));
    if (auto* group = Item<CXGroupBox>(kCdRomGroup))
        group->setText(LoadStringResource(272));
    SetItemTextFromString(kPagesOffRadio, 238);
    SetItemTextFromString(kPagesOnRadio, 237);
    SetItemTextFromString(kCdRomCheck, 237);
    SetItemTextFromString(kPageCodeCaption, 239);
    SetItemTextFromString(kPageDataCaption, 240);
    SetItemTextFromString(kCdRomSizeCaption, 273);
    if (QWidget* unit = DialogItem(this, kUnitCaption))
        unit->setProperty("text", HexUnitLabel());

    // The two radios get a button group of their own, so they exclude each other without involving
    // the page's other buttons; either one reruns the enabling.
    auto* onOff = new QButtonGroup(this);
    for (int id : {kPagesOffRadio, kPagesOnRadio}) {
        if (auto* radio = Item<QAbstractButton>(id)) {
            onOff->addButton(radio);
            connect(radio, &QAbstractButton::clicked, this, &InquiryDialog::OnPageCodeOnOff);
        }
    }
    // The lambda passes each check's own entry index to OnPageCheck.
    for (int entry = 0; entry < kInquiryPageEntries; ++entry)
        if (auto* check = Item<QAbstractButton>(EntryCheck(entry)))
            connect(check, &QAbstractButton::clicked, this, [this, entry] { OnPageCheck(entry); });
    if (auto* cdRom = Item<QAbstractButton>(kCdRomCheck))
        connect(cdRom, &QAbstractButton::clicked, this, &InquiryDialog::OnCdRomCheck);

    // Created before LoadParameters, which fills the edits through it so that the loaded texts
    // become the accepted ones.
    edits_ = new ValidatedEdits(this, CustomPageRules(), settings_);

    LoadParameters();
    if (!IsEditable()) {
        EnableItem(kPagesOnRadio, false);
        EnableItem(kCdRomCheck, false);
    }
}

bool InquiryDialog::IsEditable() const
{
    return setting_.ImageFamily() == uint32_t(kChipFamily2208);
}

void InquiryDialog::LoadParameters()
{
    // Every entry edit is cleared through SetText, so an empty text is accepted; entries that are
    // not in the stream stay empty.
    for (int entry = 0; entry < kInquiryPageEntries; ++entry) {
        edits_->SetText(CodeEdit(entry), QString());
        edits_->SetText(DataEdit(entry), QString());
    }
    if (auto* size = Item<QLineEdit>(kCdRomSizeEdit))
        size->clear();

    if (!IsEditable()) {
        SetChecked(kPagesOffRadio, true);
        SetChecked(kPagesOnRadio, false);
        SetChecked(kCdRomCheck, false);
        EnableControls(false);
        return;
    }
    ParameterWords words = setting_.Words();
    const bool on = (words[kInquiryOnWord] & kInquiryPagesOnBit) != 0;
    SetChecked(on ? kPagesOnRadio : kPagesOffRadio, true);
    SetChecked(kCdRomCheck, (words[kCdRomFlagWord] & kCdRomOnBit) != 0);
    for (int entry = 0; entry < kInquiryPageEntries; ++entry)
        SetChecked(EntryCheck(entry), false);

    // Entries are shown from index 0 in stream order; entries past the parsed count stay
    // unchecked.
    const std::vector<InquiryPageEntry> entries = ParseInquiryStream(ReadInquiryStream(words));
    for (size_t k = 0; k < entries.size(); ++k) {
        const int entry = int(k);
        SetChecked(EntryCheck(entry), true);
        edits_->SetText(CodeEdit(entry), IntToHexString(entries[k].code));
        edits_->SetText(DataEdit(entry), DataText(entries[k].data));
    }
    if (auto* size = Item<QLineEdit>(kCdRomSizeEdit))
        size->setText(QString::number(CdRomKilobytes(ReadCdRomSizeField(words))));
    // Enabled once the checks are set, so that each entry's edits follow its check.
    EnableControls(true);
}

std::optional<InquiryDialog::Values> InquiryDialog::ReadControls(QString* refusal) const
{
    Values values;
    // The pages are on whenever the off radio is not checked.
    values.pagesOn = !IsChecked(kPagesOffRadio);
    for (int entry = 0; entry < kInquiryPageEntries; ++entry) {
        if (!IsChecked(EntryCheck(entry)))
            continue;
        const QString code = edits_->Text(CodeEdit(entry));
        QString data = edits_->Text(DataEdit(entry));
        // An odd digit count gets a leading zero: "ABC" becomes "0ABC", which gives the bytes 0x0A
        // and 0xBC.
        if (data.size() % 2 != 0)
            data.prepend(QLatin1Char('0'));
        // The edits take nothing else while typing; a text that is not hex is refused, never converted.
        if (!IsHexString(code, 2) || !IsHexString(data, 2 * kMaxInquiryPageData)) {
            *refusal = kInquiryPageNotHexText;
            return std::nullopt;
        }
        InquiryPageEntry page;
        page.code = uint8_t(HexStringToInt(code));
        for (int i = 0; i < data.size(); i += 2)
            page.data.push_back(uint8_t(HexStringToInt(data.mid(i, 2))));
        values.entries.push_back(std::move(page));
    }
    // Each checked entry fits the limit on its own, but together they may not; for example,
    // several full entries plus their headers and the count byte can exceed kInquiryStreamBytes.
    if (InquiryStreamLength(values.entries) > kInquiryStreamBytes) {
        *refusal = kInquiryStreamTooLongText;
        return std::nullopt;
    }
    // An image made elsewhere may hold a stream the entries cannot show whole (a
    // longer entry, bytes past the last one): storing the entries would drop the
    // rest. It is kept while the entries are as loaded; a change is refused.
    const InquiryStream stored = StoredInquiryStream(setting_.Words());
    if (!IsShownWhole(stored)) {
        if (values.entries != ParseInquiryStream(stored)) {
            *refusal = kInquiryStreamNotShownText;
            return std::nullopt;
        }
        // With keepStream set, the save leaves the stream words exactly as stored.
        values.keepStream = true;
    }
    // The size is read and checked only when CD-ROM is checked; otherwise SaveParameters stores
    // field 0.
    values.cdRom = IsChecked(kCdRomCheck);
    if (values.cdRom) {
        const QString text = Item<QLineEdit>(kCdRomSizeEdit) ? Item<QLineEdit>(kCdRomSizeEdit)->text() : QString();
        const std::optional<int32_t> kilobytes = ReadDecimalField(text, QStringLiteral("CD-ROM size"), refusal);
        if (!kilobytes)
            return std::nullopt;
        const std::optional<uint16_t> field = CdRomSizeFieldFor(*kilobytes);
        if (!field) {
            *refusal = kCdRomSizeRangeText;
            return std::nullopt;
        }
        values.cdRomSizeField = *field;
    }
    return values;
}

// A non-editable image always passes. A refusal goes to setting_.Message, and the function returns
// false.
bool InquiryDialog::CheckParameters()
{
    if (!IsEditable())
        return true;
    QString refusal;
    if (ReadControls(&refusal))
        return true;
    setting_.Message(refusal);
    return false;
}

// Runs ReadControls again rather than trusting an earlier check, so a refusal here leaves every
// word unchanged.
void InquiryDialog::SaveParameters()
{
    if (!IsEditable())
        return;
    QString refusal;
    const std::optional<Values> values = ReadControls(&refusal);
    if (!values)
        return;
    ParameterWords words = setting_.Words();
    uint32_t& option = words[kInquiryOnWord];
    option = values->pagesOn ? option | kInquiryPagesOnBit : option & ~kInquiryPagesOnBit;
    if (!values->keepStream)
        StoreInquiryStream(words, *BuildInquiryStream(values->entries), InquiryStreamLength(values->entries));
    uint32_t& flags = words[kCdRomFlagWord];
    flags = values->cdRom ? flags | kCdRomOnBit : flags & ~kCdRomOnBit;
    StoreCdRomSizeField(words, values->cdRom ? values->cdRomSizeField : 0);
}

// ---- enabling -------------------------------------------------------------------------------

void InquiryDialog::OnPageCodeOnOff()
{
    // Entry checks are enabled only while the pages are on; an entry's edits need the pages on and
    // the entry's own check set.
    const bool on = !IsChecked(kPagesOffRadio);
    for (int entry = 0; entry < kInquiryPageEntries; ++entry) {
        EnableItem(EntryCheck(entry), on);
        const bool edits = on && IsChecked(EntryCheck(entry));
        EnableItem(CodeEdit(entry), edits);
        EnableItem(DataEdit(entry), edits);
    }
}

void InquiryDialog::OnPageCheck(int entry)
{
    const bool on = IsChecked(EntryCheck(entry));
    EnableItem(CodeEdit(entry), on);
    EnableItem(DataEdit(entry), on);
}

void InquiryDialog::OnCdRomCheck()
{
    EnableItem(kCdRomSizeEdit, IsChecked(kCdRomCheck));
}

// Disables everything first. When on, it reapplies each entry's check and then OnPageCodeOnOff,
// whose result wins, so with the pages off no edit stays enabled by its check.
void InquiryDialog::EnableControls(bool on)
{
    on = on && IsEditable();
    for (int id : {kPagesOffRadio, kPagesOnRadio, kCdRomCheck, kCdRomSizeEdit})
        EnableItem(id, on);
    for (int entry = 0; entry < kInquiryPageEntries; ++entry)
        for (int id : {EntryCheck(entry), CodeEdit(entry), DataEdit(entry)})
            EnableItem(id, on);
    if (!on)
        return;
    for (int entry = 0; entry < kInquiryPageEntries; ++entry)
        OnPageCheck(entry);
    OnPageCodeOnOff();
    OnCdRomCheck();
}

void InquiryDialog::EnablePagesOnRadio(bool on)
{
    EnableItem(kPagesOnRadio, on);
}

void InquiryDialog::paintEvent(QPaintEvent*)
{
    // Each group: a title band around its caption row, its body below; the rest of
    // the page shows the main window's background.
    QPainter painter(this);
    for (int id : {kInquiryGroup, kCdRomGroup}) {
        const QWidget* group = DialogItem(this, id);
        if (!group)
            continue;
        const QRect box = group->geometry();
        // For a group whose top is at y = 100, the band covers y 98 to 121, inset by one pixel on
        // each side, and the body runs from y 122 to the group's bottom edge.
        painter.fillRect(QRect(QPoint(box.left() + 1, box.top() - kBandAbove), QPoint(box.right() - 1, box.top() + kBandBelow - 1)),
                         kTitleBandColour);
        painter.fillRect(QRect(QPoint(box.left(), box.top() + kBandBelow), box.bottomRight()), kBodyColour);
    }
}

} // namespace zelpro
