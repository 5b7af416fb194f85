#pragma once
// The Setting page: the firmware image being edited, the buttons that load and
// save an image file, the image's firmware name and version, and the frame of the
// chip parameter pages. Exactly one chip page is visible at a time: the one of the
// image's family once an image is loaded, before that the one of the start-up
// chip family. Everything runs on the GUI thread.

#include "image/image_document.h"
#include "ui/app/dialog_hooks.h"
#include "ui/pages/chip_parameter_page.h"
#include "ui/pages/parameter_words.h"
#include "ui/pages/template_dialog.h"
#include "util/settings.h"

#include <QString>

namespace zelpro {

class InquiryDialog;

class SettingDialog : public TemplateDialog {
    Q_OBJECT
public:
    static constexpr int kTemplateId = 104;

    // Control ids of template 104.
    enum Control : int {
        kLoadButton = 1002,
        kLoadedPathEdit = 1014,
        kSaveButton = 1015,
        kSavedPathEdit = 1016,
        kFwNameCaption = 3109,
        kFwNameEdit = 1116,
        kFwVersionCaption = 3110,
        kFwVersionEdit = 1117,
    };

    // settings must outlive the page. The chip pages come from hooks.makeChipPage;
    // without it the page has none.
    SettingDialog(ZelproSettings& settings, DialogHooks hooks, QWidget* parent = nullptr);

    // ---- what the chip pages, the Custom page and the expert window reach --------
    ImageDocument& Document() { return document_; }
    FirmwareImage& Image() { return document_.image(); }
    // The loaded image's ChipFamily; 0 before any load.
    uint32_t ImageFamily() const { return document_.image().chipFamily; }
    // Word n of the image is the parameter with key g_ParamBaseKey + n.
    ParameterWords Words() { return ParameterWords(document_.image().parameters, g_ParamBaseKey); }
    // Set by the expert window: the chip pages then store none of their parameters.
    bool UseExpert() const { return useExpert_; }
    void SetUseExpert(bool on) { useExpert_ = on; }
    void LoadLedWords() { document_.LoadLedWords(); }
    const ZelproSettings& Settings() const { return settings_; }

    // The main window's Custom page, which the chip pages fill and store; null until set.
    InquiryDialog* CustomPage() const { return customPage_; }
    void SetCustomPage(InquiryDialog* page) { customPage_ = page; }

    // The chip page of a kind; null when the program has none.
    ChipParameterPage* ChipPageOf(ChipPage kind) const;
    // The page of the image's family (the KV2301 page for QRT1, else the KV2208 page).
    ChipParameterPage* FamilyPage() const;

    // A message with an OK button, through the hooks.
    void Message(const QString& text);

    // ---- the page's actions ------------------------------------------------------
    void OnLoadImage();
    // True when the image was loaded and accepted.
    bool LoadImageFile(const QString& path);
    void OnSaveImage();

    // Fills the family's chip page from the image: descriptor fields, then parameters.
    void LoadFamilyPage();
    // Checks every field the save stores (the chip page's, and the Custom page's
    // when the chip page stores it), then stores the family's chip page into the
    // image. False, with the image untouched, when a field is refused.
    bool SaveFamilyPage();
    // For the expert window: the chip page's parameters (and the Custom page's)
    // checked and stored into the image; nothing while no image is loaded. False,
    // with the image untouched, when a field is refused.
    bool StoreChipParameters();
    // Refills the family's chip page parameters from the image.
    void ReloadChipParameters();

    // Enter on the load or save button runs it; Enter anywhere else in the page does
    // nothing. False when the target is not in this page.
    bool HandleEnter(QWidget* target);

private:
    void OnInitDialog();
    void CreateChipPages();
    void ShowChipPage(ChipPage kind);
    bool CheckChipParameters();
    void SetEditText(int id, const QString& text);

    ZelproSettings& settings_;
    DialogHooks hooks_;
    ImageDocument document_;
    bool useExpert_ = false;
    ChipParameterPage* page2208_ = nullptr;
    ChipParameterPage* page2301_ = nullptr;
    InquiryDialog* customPage_ = nullptr;
};

} // namespace zelpro
