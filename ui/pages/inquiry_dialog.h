#pragma once
// The Custom page: up to four custom SCSI INQUIRY vital-product-data pages (a page
// code and up to 12 data bytes each, switched on or off as a whole) and the bridge
// chip's emulated CD-ROM partition (on or off, and its size). It edits only an
// image of the KV2208 family; for any other image it is inert, every control
// disabled and nothing read or written. The chip pages drive it: they fill it,
// store it and enable it with their own. Everything runs on the GUI thread.

#include "ui/pages/parameter_words.h"
#include "ui/pages/template_dialog.h"
#include "util/settings.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace zelpro {

class SettingDialog;
class ValidatedEdits;

// ---- the page stream and the CD-ROM size, without widgets ---------------------------

inline constexpr int kInquiryOnWord = 36;           // bit 21: the custom pages apply
inline constexpr uint32_t kInquiryPagesOnBit = 1u << 21;
inline constexpr int kInquiryStreamWord = 49;       // words 49-57
inline constexpr int kInquiryStreamBytes = 36;
inline constexpr int kInquiryPageEntries = 4;
inline constexpr int kMaxInquiryPageData = 12;      // bytes of one entry
inline constexpr int kCdRomFlagWord = 3;            // bit 8: the CD-ROM partition is on
inline constexpr uint32_t kCdRomOnBit = 1u << 8;
inline constexpr int kCdRomSizeWord = 2;            // bytes 2 (high) and 3 (low): sectors - 1
inline constexpr int kMinCdRomKilobytes = 2;
inline constexpr int kMaxCdRomKilobytes = 131072;

inline const QString kInquiryStreamTooLongText =
    QStringLiteral("The size of the Page Code's value is larger than 27 bytes.");
inline const QString kInquiryPageNotHexText =
    QStringLiteral("A page code takes at most 2 hex digits, its data at most 24.");
inline const QString kInquiryStreamNotShownText =
    QStringLiteral("The image's INQUIRY page data holds more than this page can show. It is kept as it is "
                   "only while the page entries are left as they were loaded.");
inline const QString kCdRomSizeRangeText = QStringLiteral("The CD-ROM size must be from 2 to 131072 KB.");

struct InquiryPageEntry {
    uint8_t code = 0;
    std::vector<uint8_t> data; // at most 12 bytes
    friend bool operator==(const InquiryPageEntry&, const InquiryPageEntry&) = default;
};

using InquiryStream = std::array<uint8_t, kInquiryStreamBytes>;

// The stream of words 49-57 (stream byte i in byte i mod 4 of word 49 + i / 4).
// Reads insert-on-miss.
InquiryStream ReadInquiryStream(ParameterWords& words);
// The same without inserting: an absent word reads 0.
InquiryStream StoredInquiryStream(const ParameterWords& words);

// The entries of a stream: byte 0 counts them (a signed byte); each is its code,
// its length L and L data bytes. Only whole entries of at most 12 bytes inside
// the 36 bytes are read, at most four: the first that is not ends the list.
std::vector<InquiryPageEntry> ParseInquiryStream(const InquiryStream& stream);

// The stream of the entries; nothing when they need more than 36 bytes.
std::optional<InquiryStream> BuildInquiryStream(const std::vector<InquiryPageEntry>& entries);

// True when the stream is exactly what its entries build: nothing past them, no
// entry the page cannot list (longer than 12 bytes, cut at the end of the 36
// bytes, a fifth one, a negative count). Only such a stream can be stored again
// from the page's entries without losing a byte.
bool IsShownWhole(const InquiryStream& stream);

// Bytes of the stream that hold entries (byte 0 included).
int InquiryStreamLength(const std::vector<InquiryPageEntry>& entries);

// Words 49-57 = 0, then the words that hold the stream's first `length` bytes.
void StoreInquiryStream(ParameterWords& words, const InquiryStream& stream, int length);

// The size field of words 2 (n: the partition holds n + 1 sectors of 2048 bytes)
// and its size in kilobytes, (n + 1) x 2.
uint16_t ReadCdRomSizeField(ParameterWords& words);
int CdRomKilobytes(uint16_t sizeField);
// The field for a size in kilobytes, halved; nothing outside 2 .. 131072.
std::optional<uint16_t> CdRomSizeFieldFor(int64_t kilobytes);
void StoreCdRomSizeField(ParameterWords& words, uint16_t sizeField);

// ---- the page -------------------------------------------------------------------------

class InquiryDialog : public TemplateDialog {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 120;

    // Control ids of template 120.
    enum Control : int {
        kInquiryGroup = 1047,
        kPagesOffRadio = 1025,
        kPagesOnRadio = 1026,
        kFirstEntryCheck = 1109,     // 1109 .. 1112
        kFirstPageCodeEdit = 1004,   // 1004 .. 1007, hex, at most 2 digits
        kFirstPageDataEdit = 1034,   // 1034 .. 1037, hex, at most 24 digits
        kUnitCaption = 3085,
        kPageCodeCaption = 3090,
        kPageDataCaption = 3091,
        kCdRomGroup = 1068,
        kCdRomCheck = 1058,
        kCdRomSizeEdit = 1011,       // kilobytes, decimal
        kCdRomSizeCaption = 1069,
    };

    // setting and settings must outlive the page; the image is the Setting page's.
    InquiryDialog(SettingDialog& setting, const ZelproSettings& settings, QWidget* parent = nullptr);

    // Fills the page from the image (inert for an image not of the KV2208 family).
    void LoadParameters();
    // True when SaveParameters would store every field (always for an image not of
    // the KV2208 family); else the message is shown and false comes back.
    bool CheckParameters();
    // Writes the page into the image; stores nothing when CheckParameters refuses.
    void SaveParameters();
    // Enables or disables every control, then the finer rules; off for an image not
    // of the KV2208 family whatever `on` says.
    void EnableControls(bool on);
    // The chip pages enable the "on" radio by the image's family before a load.
    void EnablePagesOnRadio(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // What the controls say, read and checked.
    struct Values {
        bool pagesOn = false;
        std::vector<InquiryPageEntry> entries; // the checked entries, in order
        bool keepStream = false;               // words 49-57 stay as the image has them
        bool cdRom = false;
        uint16_t cdRomSizeField = 0;
    };

    void OnInitDialog();
    void OnPageCodeOnOff();
    void OnPageCheck(int entry);
    void OnCdRomCheck();
    bool IsEditable() const;
    std::optional<Values> ReadControls(QString* refusal) const;

    SettingDialog& setting_;
    const ZelproSettings& settings_;
    ValidatedEdits* edits_ = nullptr;
};

} // namespace zelpro
