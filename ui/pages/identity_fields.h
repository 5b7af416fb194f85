#pragma once
// The produced device's identity as the chip pages show and store it: the USB ids
// and string descriptors in the image's descriptor block and the custom INQUIRY
// texts in its parameter words. Also the validation of typed fields that every
// page uses: each validated edit keeps its last accepted text, and a keystroke
// that its rule refuses is undone on the spot, without a message.
//
// Saving goes in two steps so that a refused save leaves the image untouched: the
// checks (UsbDescriptorUpdate::Prepare, ReadDecimalField) read the texts and refuse
// with a message for the page to show; only when every check of the save passed
// does the page run the store steps, which cannot fail.
//
// The widget-free part comes first; IdentityFields and ValidatedEdits bind it to a
// page's controls. Everything here runs on the GUI thread.

#include "image/firmware_image.h"
#include "ui/pages/parameter_words.h"
#include "util/settings.h"

#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class QLineEdit;
class QWidget;

namespace zelpro {

// The unit label beside a hex edit: string 183 in parentheses. The text is "(hex)"
// already in our tables, and is not wrapped a second time.
QString HexUnitLabel();

// ---- edit validation ----------------------------------------------------------

// Control id -> the text last accepted in that edit.
using ControlTextMap = std::map<int, QString>;

enum class TextRule {
    HexDigits,     // at most maxLength hex digits (none is fine)
    NarrowText,    // at most maxLength units, each in the one-byte code page
    SerialNumber,  // at most maxLength units; hex digits only while serial numbers are numbers (SNIsNumber)
    DecimalByte,   // decimal digits whose value is below 256 (none is fine)
    DigitsAndDots, // decimal digits and dots
    AnyText,
};

struct EditRule {
    TextRule kind = TextRule::AnyText;
    int maxLength = 0; // HexDigits, NarrowText and SerialNumber
};

// Control id -> its rule; an edit without one is not checked.
using EditRules = std::map<int, EditRule>;

// Whether the rule takes the text. Never throws, whatever the text.
bool IsAcceptedText(const EditRule& rule, const QString& text, bool serialIsNumber);

// The rules of the chip pages: the identity edits both share (1004, 1005, 1038,
// 1006, 1027, 1028, 1048), plus on the KV2208 page the drive-sleep value (1050),
// on the KV2301 page the passwords (1063-1066), the disk size (1016) and the
// CD-ROM and hidden sizes (1011, 1014, any text while typing).
EditRules IdentityEditRules();
EditRules EditRules2208();
EditRules EditRules2301();

enum class EditVerdict {
    NoRule,    // the id has no rule: nothing to do
    Unchanged, // the text is the accepted one
    Accepted,  // the new text becomes the accepted one
    Rejected,  // the accepted text goes back into the edit
};

// The decision after a typed change of edit `id` to `text`. An id without an entry
// in `accepted` counts as having accepted the empty text.
EditVerdict JudgeEdit(const EditRules& rules, const ControlTextMap& accepted, int id, const QString& text,
                      bool serialIsNumber);

// A page's validated edits: the ControlTextMap and the check of each typed change.
class ValidatedEdits : public QObject {
    Q_OBJECT
public:
    // Binds each line edit of `page` (found by control id) that has a rule, and
    // enters every ruled id with an empty text. settings must outlive this; its
    // SNIsNumber is read at each keystroke. Owned by `page`.
    ValidatedEdits(QWidget* page, EditRules rules, const ZelproSettings& settings);

    // Shows the text in the edit (when the page has it) and takes it as the edit's
    // accepted text, whatever its rule: loading uses this, so that a refused
    // keystroke goes back to the loaded text.
    void SetText(int id, const QString& text);
    // The edit's current text; empty when the page has no such edit.
    QString Text(int id) const;
    const ControlTextMap& AcceptedTexts() const { return accepted_; }

    // The check after a typed change (the edit's textEdited runs it): an accepted
    // text is remembered; a rejected one is replaced by the last accepted text, with
    // the caret (or selection) one place left of where the change left it.
    void OnUpdateEdit(int id);

private:
    QLineEdit* Edit(int id) const;

    QWidget* page_;
    EditRules rules_;
    const ZelproSettings& settings_;
    ControlTextMap accepted_;
};

// ---- decimal fields --------------------------------------------------------------

// The value of a field read as decimal digits (DecimalStringToInt: empty gives 0,
// values above INT32_MAX clamp to it); nothing, with *message set, for a text that
// holds anything else. fieldName names the field in the message.
std::optional<int32_t> ReadDecimalField(const QString& text, const QString& fieldName, QString* message);

// ---- USB identity in the descriptor block ---------------------------------------------

// Offset B of the second copy of the ids and of the string descriptors: 80 on the
// KV2208 page for the newer generation of firmware, else 0.
inline constexpr int kNewGenerationDescriptorBase = 80;
// Longest manufacturer, product or serial string, in UTF-16 units.
inline constexpr int kMaxDescriptorStringLength = 30;

// The six identity fields as their edits show them: the ids as "%x" (lower-case,
// no leading zeros), the strings as text.
struct UsbIdentityTexts {
    QString vendorId;
    QString productId;
    QString deviceRelease;
    QString manufacturer;
    QString product;
    QString serial;
    friend bool operator==(const UsbIdentityTexts&, const UsbIdentityTexts&) = default;
};

// Reads the ids from their first copy (elements 8-13) and each string descriptor
// by its length byte: L of 3 or more gives the L - 2 bytes after the two header
// bytes as UTF-16 text, low byte first (an odd count reads its last byte as a unit
// of its own); a smaller L gives an empty text. A field any of whose bytes lie
// outside the block reads as an empty text.
UsbIdentityTexts ReadUsbIdentity(const DescriptorBlock& block, int base);

// The bytes a save writes into the descriptor block, checked before anything is
// written.
class UsbDescriptorUpdate {
public:
    // Checks the texts against a block of blockSize bytes and composes the bytes:
    // each id into both its copies (8-13 and B+96..B+101, low byte first; an empty
    // text gives 0), each string as a descriptor (2n + 2, 3, the n units low byte
    // first) at B+144, B+212 and B+344. Nothing, with *message set to the first
    // refusal in field order, when an id is not hex text HexStringToInt reads (its
    // message), a string is longer than 30 units ("Manufacture string cannot be
    // longer than 30 characters." and its like), or a field does not fit the block.
    static std::optional<UsbDescriptorUpdate> Prepare(const UsbIdentityTexts& texts, size_t blockSize, int base,
                                                      QString* message);

    // Writes the bytes. `block` must be at least as large as the size Prepare was
    // given, which it is when nothing changed the block in between.
    void StoreInto(DescriptorBlock& block) const;

    // Element -> byte, in the order they are written.
    const std::vector<std::pair<size_t, uint8_t>>& Bytes() const { return bytes_; }

private:
    std::vector<std::pair<size_t, uint8_t>> bytes_;
};

// ---- text slots in parameter words ------------------------------------------------

// A text of `bytes` bytes in the one-byte code page packed into the words from
// firstWord on, little-endian: text byte j is byte j mod 4 of word firstWord + j / 4.
// Read up to the first zero byte, at most `bytes` units.
QString ReadAnsiSlot(ParameterWords& words, int firstWord, int bytes);
// One byte per UTF-16 unit ('?' for a unit above 0xFF), cut to the slot, zero
// padded. Writes exactly the slot's bytes, whole words as the slot covers them.
void WriteAnsiSlot(ParameterWords& words, int firstWord, int bytes, const QString& text);

// ---- custom INQUIRY identity (parameter words) ------------------------------------------

inline constexpr int kInquiryOptionWord = 36;          // bit 16: custom INQUIRY data on
inline constexpr uint32_t kCustomInquiryBit = 1u << 16;
inline constexpr int kInquiryVendorWord = 38;          // 8 bytes
inline constexpr int kInquiryProductWord = 40;         // 16 bytes
inline constexpr int kInquiryRevisionWord = 48;        // 4 bytes
inline constexpr int kInquiryVendorBytes = 8;
inline constexpr int kInquiryProductBytes = 16;
inline constexpr int kInquiryRevisionBytes = 4;

struct InquiryTexts {
    QString vendor;
    QString product;
    QString revision;
    friend bool operator==(const InquiryTexts&, const InquiryTexts&) = default;
};

struct CustomInquiry {
    QString vendor;
    QString product;
    std::optional<QString> revision; // read only for an image of a non-zero ChipFamily
};

// Nothing when the custom bit is clear (the page then keeps its texts). Reads
// insert-on-miss.
std::optional<CustomInquiry> ReadCustomInquiry(ParameterWords& words, bool withRevision);
// Default (custom false): clears the bit and words 38-43, word 48 stays. Custom:
// sets the bit and writes vendor and product, and with withRevision the revision,
// each cut to its slot.
void StoreInquiry(ParameterWords& words, bool custom, const InquiryTexts& texts, bool withRevision);

// ---- the identity controls of a chip page ------------------------------------------

class IdentityFields : public QObject {
    Q_OBJECT
public:
    enum Control : int {
        kVendorIdEdit = 1004,
        kProductIdEdit = 1005,
        kDeviceReleaseEdit = 1038,
        kManufacturerEdit = 1007,
        kProductEdit = 1008,
        kSerialEdit = 1006,
        kDefaultInquiryRadio = 1025,
        kCustomInquiryRadio = 1026,
        kInquiryVendorEdit = 1027,
        kInquiryProductEdit = 1028,
        kInquiryRevisionEdit = 1048,
    };

    // The page's controls of those ids; the texts go through `edits` (the page's
    // validated edits, which must outlive this). Puts 1025 and 1026 in a group of
    // their own and runs OnInquiryOption when either is clicked. Owned by `page`.
    IdentityFields(QWidget* page, ValidatedEdits& edits);

    // Fills the six identity edits from the block (ReadUsbIdentity), texts also
    // taken as accepted.
    void LoadUsbDescriptor(const DescriptorBlock& block, int base);
    UsbIdentityTexts UsbTexts() const;
    // The save's check of the six fields against the block's size (UsbDescriptorUpdate::Prepare).
    std::optional<UsbDescriptorUpdate> CheckUsbDescriptor(size_t blockSize, int base, QString* message) const;

    // Custom bit set: 1026 checked and the texts shown (the revision only
    // withRevision); clear: 1025 checked, the edits keep their texts.
    void LoadInquiry(ParameterWords words, bool withRevision);
    // StoreInquiry with "custom" = 1025 not checked.
    void StoreInquiry(ParameterWords words, bool withRevision) const;
    bool CustomInquiryChosen() const;

    // 1027, 1028 and 1048 enabled exactly when 1025 is not checked.
    void OnInquiryOption();

private:
    QWidget* page_;
    ValidatedEdits& edits_;
};

} // namespace zelpro
