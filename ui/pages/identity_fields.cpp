/*
 * Holds the USB identity and INQUIRY logic shared by the chip pages: per-edit text rules that
 * reject bad keystrokes, reading the USB descriptor block and preparing writes to it, and packing
 * INQUIRY texts into parameter words. ValidatedEdits remembers the last accepted text of each edit
 * that has a rule and puts it back when a keystroke breaks the rule. UsbDescriptorUpdate::Prepare
 * checks every id and string field and builds a list of byte writes before anything is stored;
 * StoreInto then applies that list. IdentityFields ties all this to a page's controls: it fills
 * the edits from the block, hands their texts to Prepare, and keeps the INQUIRY texts enabled only
 * while the custom radio is chosen.
 */
#include "ui/pages/identity_fields.h"

#include "ui/app/module_startup.h"

#include "ui/app/dialog_template.h"
#include "util/text.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QLineEdit>

#include <algorithm>
#include <string>

namespace zelpro {

QString HexUnitLabel()
{
    const QString text = LoadStringResource(183);
    // A string resource already in parentheses is kept as it is; any other text is wrapped, so
    // "hex" becomes "(hex)".
    return text.startsWith(u'(') && text.endsWith(u')') ? text : QStringLiteral("(") + text + QStringLiteral(")");
}

namespace {

constexpr int kVendorIdElement = 8;
constexpr int kProductIdElement = 10;
constexpr int kDeviceReleaseElement = 12;
// The second copy of the ids sits 88 elements after the first (88 + 8 = 96).
constexpr int kSecondIdCopy = 88;
constexpr int kManufacturerElement = 144;
constexpr int kProductElement = 212;
constexpr int kSerialElement = 344;
constexpr uint8_t kStringDescriptorType = 3;

// Returns nothing, instead of throwing, both for text that is not decimal and for text whose
// conversion throws, so callers need not catch.
std::optional<int32_t> DecimalValue(const QString& text)
{
    if (!IsDecimalString(text))
        return std::nullopt;
    try {
        return DecimalStringToInt(text);
    } catch (const DecimalConversionError&) {
        return std::nullopt;
    }
}

// Member pointers let one table drive both reading and preparing; element is the low byte of a
// little-endian 16-bit id in the block's first copy.
struct IdField {
    QString UsbIdentityTexts::*text;
    int element;
    const char* name;
};
constexpr IdField kIdFields[] = {
    {&UsbIdentityTexts::vendorId, kVendorIdElement, "Vendor ID"},
    {&UsbIdentityTexts::productId, kProductIdElement, "Product ID"},
    {&UsbIdentityTexts::deviceRelease, kDeviceReleaseElement, "Device Revision"},
};

// The string fields are USB string descriptors whose offsets are shifted by the page's base;
// tooLong is a format with the maximum length as its only argument.
struct StringField {
    QString UsbIdentityTexts::*text;
    int element; // before the base is added
    const char* name;
    const char* tooLong; // %1: the longest length
};
constexpr StringField kStringFields[] = {
    {&UsbIdentityTexts::manufacturer, kManufacturerElement, "Manufacture String",
     "Manufacture string cannot be longer than %1 characters."},
    {&UsbIdentityTexts::product, kProductElement, "Product String",
     "Product string cannot be longer than %1 characters."},
    {&UsbIdentityTexts::serial, kSerialElement, "Serial Number",
     "serial number cannot be longer than %1 characters."},
};

// Little-endian: the bytes 0x34 then 0x12 give "1234". The text is lowercase hex without leading
// zeros, and it is empty when the pair runs past the block.
QString IdText(const DescriptorBlock& block, size_t low)
{
    if (low + 1 >= block.size())
        return {};
    return QString::number(uint32_t(block[low + 1]) << 8 | block[low], 16);
}

// The length byte sits at at, then the type byte, then UTF-16LE units. A length under 3, or one
// running past the block, gives empty text; a length of 6 gives two characters from bytes at+2 to
// at+5.
QString StringDescriptorText(const DescriptorBlock& block, size_t at)
{
    if (at >= block.size())
        return {};
    const size_t length = block[at];
    if (length < 3 || at + length > block.size())
        return {};
    QString text;
    for (size_t i = at + 2; i < at + length; i += 2) {
        // With an odd length the last lone byte becomes a unit with a high byte of 0.
        const uint16_t high = i + 1 < at + length ? block[i + 1] : 0;
        text.append(QChar(char16_t(high << 8 | block[i])));
    }
    return text;
}

QString BlockTooShort(size_t blockSize, const char* field)
{
    return QStringLiteral("The image's USB descriptor block holds %1 bytes, too few for the %2.")
        .arg(blockSize)
        .arg(QLatin1String(field));
}

} // namespace

// ---- edit validation ----------------------------------------------------------

bool IsAcceptedText(const EditRule& rule, const QString& text, bool serialIsNumber)
{
    // SerialNumber accepts any text up to the length, and additionally requires hex digits when
    // the serial-as-number setting is on. DecimalByte accepts text that parses and is below 256.
    switch (rule.kind) {
    case TextRule::HexDigits:
        return IsHexString(text, rule.maxLength);
    case TextRule::NarrowText:
        return text.size() <= rule.maxLength && IsNarrowText(text);
    case TextRule::SerialNumber:
        return text.size() <= rule.maxLength && (!serialIsNumber || IsHexString(text, rule.maxLength));
    case TextRule::DecimalByte: {
        const auto value = DecimalValue(text);
        return value && *value < 256;
    }
    case TextRule::DigitsAndDots:
        return IsDigitsAndDots(text);
    case TextRule::AnyText:
        return true;
    }
    // Reached only by a kind outside the enum's listed values.
    return false;
}

EditRules IdentityEditRules()
{
    // The manufacturer and product string edits get no rule, so JudgeEdit returns NoRule for them
    // and any typing stands; only Prepare limits their length.
    return {
        {IdentityFields::kVendorIdEdit, {TextRule::HexDigits, 4}},
        {IdentityFields::kProductIdEdit, {TextRule::HexDigits, 4}},
        {IdentityFields::kDeviceReleaseEdit, {TextRule::HexDigits, 4}},
        {IdentityFields::kSerialEdit, {TextRule::SerialNumber, kMaxDescriptorStringLength}},
        {IdentityFields::kInquiryVendorEdit, {TextRule::NarrowText, kInquiryVendorBytes}},
        {IdentityFields::kInquiryProductEdit, {TextRule::NarrowText, kInquiryProductBytes}},
        {IdentityFields::kInquiryRevisionEdit, {TextRule::NarrowText, kInquiryRevisionBytes}},
    };
}

EditRules EditRules2208()
{
    EditRules rules = IdentityEditRules();
    // operator[] replaces any rule already filed under the same id.
    rules[1050] = {TextRule::DecimalByte};
    return rules;
}

EditRules EditRules2301()
{
    EditRules rules = IdentityEditRules();
    for (int id : {1063, 1064, 1065, 1066})
        rules[id] = {TextRule::NarrowText, 8};
    rules[1016] = {TextRule::DigitsAndDots};
    rules[1011] = {TextRule::AnyText};
    rules[1014] = {TextRule::AnyText};
    return rules;
}

EditVerdict JudgeEdit(const EditRules& rules, const ControlTextMap& accepted, int id, const QString& text,
                      bool serialIsNumber)
{
    // An edit whose text equals its last accepted text (empty if never accepted) is not checked
    // again. In a 4-hex-digit edit holding "12AB", typing "12ABG" is Rejected.
    const auto rule = rules.find(id);
    if (rule == rules.end())
        return EditVerdict::NoRule;
    const auto last = accepted.find(id);
    if (text == (last == accepted.end() ? QString() : last->second))
        return EditVerdict::Unchanged;
    return IsAcceptedText(rule->second, text, serialIsNumber) ? EditVerdict::Accepted : EditVerdict::Rejected;
}

ValidatedEdits::ValidatedEdits(QWidget* page, EditRules rules, const ZelproSettings& settings)
    : QObject(page), page_(page), rules_(std::move(rules)), settings_(settings)
{
    // Each ruled id starts accepted as empty, and only the edits that exist get a hook. textEdited
    // fires on user typing, not on setText, so text filled in by code goes through SetText, which
    // records it.
    for (const auto& [id, rule] : rules_) {
        accepted_[id] = QString();
        if (QLineEdit* edit = Edit(id))
            connect(edit, &QLineEdit::textEdited, this, [this, id = id] { OnUpdateEdit(id); });
    }
}

QLineEdit* ValidatedEdits::Edit(int id) const
{
    return qobject_cast<QLineEdit*>(DialogItem(page_, id));
}

void ValidatedEdits::SetText(int id, const QString& text)
{
    if (QLineEdit* edit = Edit(id))
        edit->setText(text);
    // Recorded as accepted even when no edit exists or the text breaks the rule, so a later
    // rejection restores exactly this text.
    accepted_[id] = text;
}

QString ValidatedEdits::Text(int id) const
{
    const QLineEdit* edit = Edit(id);
    return edit ? edit->text() : QString();
}

void ValidatedEdits::OnUpdateEdit(int id)
{
    QLineEdit* edit = Edit(id);
    if (!edit)
        return;
    const QString text = edit->text();
    switch (JudgeEdit(rules_, accepted_, id, text, settings_.SNIsNumber != 0)) {
    case EditVerdict::NoRule:
    case EditVerdict::Unchanged:
        return;
    case EditVerdict::Accepted:
        accepted_[id] = text;
        return;
    case EditVerdict::Rejected:
        break;
    }
    // The cursor or selection after the rejected keystroke is read before the old text is put
    // back.
    const int start = edit->hasSelectedText() ? edit->selectionStart() : edit->cursorPosition();
    const int end = edit->hasSelectedText() ? edit->selectionEnd() : start;
    const QString& old = accepted_[id];
    edit->setText(old);
    // The cursor moves one place back, clamped to the old text: typing "G" at the end of "12A"
    // leaves the cursor at 4, so the text returns to "12A" with the cursor at 3. A selection is
    // shifted back the same way.
    const int from = std::clamp(start - 1, 0, int(old.size()));
    const int to = std::clamp(end - 1, from, int(old.size()));
    if (to > from)
        edit->setSelection(from, to - from);
    else
        edit->setCursorPosition(from);
}

// ---- decimal fields --------------------------------------------------------------

std::optional<int32_t> ReadDecimalField(const QString& text, const QString& fieldName, QString* message)
{
    const auto value = DecimalValue(text);
    // The message is filled only when a message pointer is given; the value is returned either
    // way.
    if (!value && message)
        *message = QStringLiteral("The %1 \"%2\" is not a decimal number.").arg(fieldName, text);
    return value;
}

// ---- USB identity ------------------------------------------------------------------

UsbIdentityTexts ReadUsbIdentity(const DescriptorBlock& block, int base)
{
    UsbIdentityTexts texts;
    // The ids are read from fixed elements of the first copy; the strings from base plus each
    // field's element.
    for (const IdField& field : kIdFields)
        texts.*field.text = IdText(block, size_t(field.element));
    for (const StringField& field : kStringFields)
        texts.*field.text = StringDescriptorText(block, size_t(base + field.element));
    return texts;
}

std::optional<UsbDescriptorUpdate> UsbDescriptorUpdate::Prepare(const UsbIdentityTexts& texts, size_t blockSize,
                                                                int base, QString* message)
{
    const auto refuse = [message](const QString& why) -> std::optional<UsbDescriptorUpdate> {
        if (message)
            *message = why;
        return std::nullopt;
    };
    UsbDescriptorUpdate update;
    for (const IdField& field : kIdFields) {
        uint32_t value = 0;
        try {
            // A conversion error refuses the whole update with the converter's own message.
            value = uint32_t(HexStringToInt(texts.*field.text));
        } catch (const ConversionError& error) {
            return refuse(error.message);
        }
        const size_t first = size_t(field.element);
        // Each id is written twice, the second copy at base + 88 past the first: vendor "1234"
        // with base 0 writes 0x34 at 8 and 96, and 0x12 at 9 and 97.
        const size_t second = size_t(base + kSecondIdCopy + field.element);
        // The high byte sits one past the low one, so the larger of the two low elements plus 1
        // must still lie inside the block.
        if (std::max(first, second) + 1 >= blockSize)
            return refuse(BlockTooShort(blockSize, field.name));
        for (size_t low : {first, second}) {
            update.bytes_.emplace_back(low, uint8_t(value & 0xFF));
            update.bytes_.emplace_back(low + 1, uint8_t((value >> 8) & 0xFF));
        }
    }
    for (const StringField& field : kStringFields) {
        const QString& text = texts.*field.text;
        if (text.size() > kMaxDescriptorStringLength)
            return refuse(QString::fromLatin1(field.tooLong).arg(kMaxDescriptorStringLength));
        const size_t at = size_t(base + field.element);
        // A string of n units takes 2n + 2 bytes: "AB" at element 144 writes 6 and 3, then 0x41,
        // 0, 0x42, 0 at elements 144 to 149.
        const size_t length = 2 * size_t(text.size()) + 2;
        if (at + length > blockSize)
            return refuse(BlockTooShort(blockSize, field.name));
        update.bytes_.emplace_back(at, uint8_t(length));
        update.bytes_.emplace_back(at + 1, kStringDescriptorType);
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char16_t unit = text[i].unicode();
            update.bytes_.emplace_back(at + 2 + 2 * size_t(i), uint8_t(unit & 0xFF));
            update.bytes_.emplace_back(at + 3 + 2 * size_t(i), uint8_t(unit >> 8));
        }
    }
    return update;
}

void UsbDescriptorUpdate::StoreInto(DescriptorBlock& block) const
{
    // Elements outside the block are skipped, though Prepare against the same size already refused
    // them; a later entry for the same element overwrites an earlier one.
    for (const auto& [element, value] : bytes_)
        if (element < block.size())
            block[element] = value;
}

// ---- text slots ----------------------------------------------------------------------

QString ReadAnsiSlot(ParameterWords& words, int firstWord, int bytes)
{
    std::string raw;
    for (int j = 0; j < bytes; ++j)
        raw.push_back(char((words[firstWord + j / 4] >> (8 * (j % 4))) & 0xFF));
    return AnsiToWide(raw);
}

void WriteAnsiSlot(ParameterWords& words, int firstWord, int bytes, const QString& text)
{
    std::string raw = WideToAnsi(text);
    // The converted text is padded with zeros or cut off, so exactly `bytes` bytes are written and
    // a longer text loses its tail.
    raw.resize(size_t(bytes), '\0');
    for (int j = 0; j < bytes; ++j) {
        uint32_t& word = words[firstWord + j / 4];
        const int shift = 8 * (j % 4);
        // Only the byte's own 8 bits are replaced, so the other bytes of a shared word keep their
        // values.
        word = (word & ~(0xFFu << shift)) | uint32_t(uint8_t(raw[size_t(j)])) << shift;
    }
}

// ---- custom INQUIRY --------------------------------------------------------------------

std::optional<CustomInquiry> ReadCustomInquiry(ParameterWords& words, bool withRevision)
{
    // Without the custom bit there are no texts to read, and the caller then checks the default
    // radio.
    if (!(words[kInquiryOptionWord] & kCustomInquiryBit))
        return std::nullopt;
    CustomInquiry inquiry;
    inquiry.vendor = ReadAnsiSlot(words, kInquiryVendorWord, kInquiryVendorBytes);
    inquiry.product = ReadAnsiSlot(words, kInquiryProductWord, kInquiryProductBytes);
    if (withRevision)
        inquiry.revision = ReadAnsiSlot(words, kInquiryRevisionWord, kInquiryRevisionBytes);
    return inquiry;
}

void StoreInquiry(ParameterWords& words, bool custom, const InquiryTexts& texts, bool withRevision)
{
    if (!custom) {
        words[kInquiryOptionWord] &= ~kCustomInquiryBit;
        // Clearing the custom choice zeroes every word from the vendor slot through the end of the
        // product slot.
        for (int n = kInquiryVendorWord; n < kInquiryProductWord + kInquiryProductBytes / 4; ++n)
            words[n] = 0;
        return;
    }
    words[kInquiryOptionWord] |= kCustomInquiryBit;
    WriteAnsiSlot(words, kInquiryVendorWord, kInquiryVendorBytes, texts.vendor);
    WriteAnsiSlot(words, kInquiryProductWord, kInquiryProductBytes, texts.product);
    // The revision slot is written only when the page has a revision field.
    if (withRevision)
        WriteAnsiSlot(words, kInquiryRevisionWord, kInquiryRevisionBytes, texts.revision);
}

// ---- the identity controls -------------------------------------------------------------

IdentityFields::IdentityFields(QWidget* page, ValidatedEdits& edits) : QObject(page), page_(page), edits_(edits)
{
    // The button group makes the two radios exclusive; clicking either one re-runs
    // OnInquiryOption.
    auto* group = new QButtonGroup(this);
    for (int id : {kDefaultInquiryRadio, kCustomInquiryRadio})
        if (auto* radio = qobject_cast<QAbstractButton*>(DialogItem(page_, id))) {
            group->addButton(radio);
            connect(radio, &QAbstractButton::clicked, this, &IdentityFields::OnInquiryOption);
        }
}

void IdentityFields::LoadUsbDescriptor(const DescriptorBlock& block, int base)
{
    const UsbIdentityTexts texts = ReadUsbIdentity(block, base);
    // Going through SetText makes each loaded value the accepted text that a rejected keystroke
    // falls back to.
    edits_.SetText(kVendorIdEdit, texts.vendorId);
    edits_.SetText(kProductIdEdit, texts.productId);
    edits_.SetText(kDeviceReleaseEdit, texts.deviceRelease);
    edits_.SetText(kSerialEdit, texts.serial);
    edits_.SetText(kManufacturerEdit, texts.manufacturer);
    edits_.SetText(kProductEdit, texts.product);
}

UsbIdentityTexts IdentityFields::UsbTexts() const
{
    // Aggregate initialisation, so the order must follow UsbIdentityTexts's member order: ids,
    // then manufacturer, product and serial.
    return {edits_.Text(kVendorIdEdit),     edits_.Text(kProductIdEdit), edits_.Text(kDeviceReleaseEdit),
            edits_.Text(kManufacturerEdit), edits_.Text(kProductEdit),   edits_.Text(kSerialEdit)};
}

std::optional<UsbDescriptorUpdate> IdentityFields::CheckUsbDescriptor(size_t blockSize, int base,
                                                                      QString* message) const
{
    return UsbDescriptorUpdate::Prepare(UsbTexts(), blockSize, base, message);
}

void IdentityFields::LoadInquiry(ParameterWords words, bool withRevision)
{
    auto* defaultRadio = qobject_cast<QAbstractButton*>(DialogItem(page_, kDefaultInquiryRadio));
    auto* customRadio = qobject_cast<QAbstractButton*>(DialogItem(page_, kCustomInquiryRadio));
    const auto inquiry = ReadCustomInquiry(words, withRevision);
    // The radios are set only when both exist; the texts are filled only for a custom INQUIRY, and
    // the revision only when it was read.
    if (defaultRadio && customRadio)
        (inquiry ? customRadio : defaultRadio)->setChecked(true);
    if (!inquiry)
        return;
    edits_.SetText(kInquiryVendorEdit, inquiry->vendor);
    edits_.SetText(kInquiryProductEdit, inquiry->product);
    if (inquiry->revision)
        edits_.SetText(kInquiryRevisionEdit, *inquiry->revision);
}

bool IdentityFields::CustomInquiryChosen() const
{
    const auto* defaultRadio = qobject_cast<QAbstractButton*>(DialogItem(page_, kDefaultInquiryRadio));
    // A missing or unchecked default radio counts as a custom choice.
    return !(defaultRadio && defaultRadio->isChecked());
}

void IdentityFields::StoreInquiry(ParameterWords words, bool withRevision) const
{
    // The revision text is always read, but StoreInquiry writes it only when withRevision is set.
    const InquiryTexts texts{edits_.Text(kInquiryVendorEdit), edits_.Text(kInquiryProductEdit),
                             edits_.Text(kInquiryRevisionEdit)};
    zelpro::StoreInquiry(words, CustomInquiryChosen(), texts, withRevision);
}

void IdentityFields::OnInquiryOption()
{
    // The vendor, product and revision edits are enabled exactly while the custom choice holds.
    const bool custom = CustomInquiryChosen();
    for (int id : {kInquiryVendorEdit, kInquiryProductEdit, kInquiryRevisionEdit})
        if (QWidget* edit = DialogItem(page_, id))
            edit->setEnabled(custom);
}

} // namespace zelpro
