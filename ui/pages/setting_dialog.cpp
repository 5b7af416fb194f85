/*
 * Runs the Setting page: it builds its template with skinned load and save buttons, asks the hooks
 * for the two chip pages and places them, and loads and saves image files through document_. A
 * load fills the name, version and path edits, then shows and fills the page of the image's
 * family; a save first checks and stores that page into the image and only then writes the file.
 * FamilyPage chooses by the loaded image's family, whereas CreateChipPages chooses the first
 * visible page by the start-up setting. The expert window enters through StoreChipParameters and
 * ReloadChipParameters, and the Custom page is checked along with the chip page unless useExpert_
 * is set.
 */
#include "ui/pages/setting_dialog.h"

#include "ui/app/module_startup.h"
#include "ui/controls/skin_button.h"
#include "ui/pages/inquiry_dialog.h"

#include <QFileDialog>
#include <QLineEdit>

namespace zelpro {

namespace {

const QString kImageFilter = QStringLiteral("Image Files (*.img);;Bin Files (*.bin);;All Files (*)");
const QString kImageSuffix = QStringLiteral("img");

constexpr int kChipPageGap = 4;  // below the save button
constexpr int kChipPageLeft = 2;

// Only the load and save ids get a CxSkinButton, which OnInitDialog then finds through
// Item<CxSkinButton>; any other id gets null.
QWidget* MakeSettingControl(const TemplateItem& item, QWidget* parent)
{
    if (item.id == SettingDialog::kLoadButton || item.id == SettingDialog::kSaveButton)
        return new CxSkinButton(CxSkinButton::PushButton, parent);
    return nullptr;
}

} // namespace

SettingDialog::SettingDialog(ZelproSettings& settings, DialogHooks hooks, QWidget* parent)
    : TemplateDialog(kTemplateId, parent, MakeSettingControl), settings_(settings), hooks_(std::move(hooks))
{
    // Qt::Widget makes the page a child embedded in its parent rather than a top-level window.
    setWindowFlags(Qt::Widget);
    OnInitDialog();
}

void SettingDialog::OnInitDialog()
{
    RescaleUnlessAt96(settings_, false);
    MakeBold(settings_, {kLoadButton, kSaveButton, kFwNameCaption, kFwVersionCaption});
    SetItemTextFromString(kLoadButton, 132);
    SetItemTextFromString(kSaveButton, 133);
    SetItemTextFromString(kFwNameCaption, 197);
    SetItemTextFromString(kFwVersionCaption, 198);

    const ResourceModule* module = CurrentResourceModule();
    // Both buttons get the same skin; a missing button or resource module skips the skin, while
    // the click connections below still apply to any button that exists.
    for (int id : {kLoadButton, kSaveButton}) {
        auto* button = Item<CxSkinButton>(id);
        if (!button || !module)
            continue;
        const QPixmap face = QPixmap::fromImage(module->Bitmap(107));
        button->SetSkin(face, face, face, face, QPixmap::fromImage(module->Bitmap(118)),
                        QPixmap::fromImage(module->Bitmap(108)));
    }
    if (auto* load = Item<QAbstractButton>(kLoadButton))
        connect(load, &QAbstractButton::clicked, this, &SettingDialog::OnLoadImage);
    if (auto* save = Item<QAbstractButton>(kSaveButton))
        connect(save, &QAbstractButton::clicked, this, &SettingDialog::OnSaveImage);

    // Called after rescaling, since placing the pages reads the save button's geometry.
    CreateChipPages();
}

void SettingDialog::CreateChipPages()
{
    if (hooks_.makeChipPage) {
        page2208_ = hooks_.makeChipPage(ChipPage::Page2208, *this);
        page2301_ = hooks_.makeChipPage(ChipPage::Page2301, *this);
    }
    // The KV2208 page sets the size; the KV2301 page does so only when the KV2208 page is missing.
    ChipParameterPage* sizing = page2208_ ? page2208_ : page2301_;
    if (!sizing)
        return;
    // Both pages take the place below the save button, at the KV2208 page's size.
    const QWidget* save = DialogItem(this, kSaveButton);
    // The top is one pixel past the save button's bottom plus the gap: a button whose bottom() is
    // 40 puts both pages at x 2, y 45; without the button they go to y 0.
    const QRect place(QPoint(kChipPageLeft, save ? save->geometry().bottom() + 1 + kChipPageGap : 0), sizing->size());
    for (ChipParameterPage* page : {page2208_, page2301_})
        if (page)
            page->setGeometry(place);
    // Before any image is loaded, the visible page follows the start-up family: QRT1 picks the
    // KV2301 page, any other value the KV2208 page.
    ShowChipPage(settings_.ChipFamily == kChipFamilyQrt1 ? ChipPage::Page2301 : ChipPage::Page2208);
}

ChipParameterPage* SettingDialog::ChipPageOf(ChipPage kind) const
{
    return kind == ChipPage::Page2301 ? page2301_ : page2208_;
}

ChipParameterPage* SettingDialog::FamilyPage() const
{
    // Chooses by the image's family field and ignores settings_.ChipFamily.
    return ChipPageOf(ImageFamily() == uint32_t(kChipFamilyQrt1) ? ChipPage::Page2301 : ChipPage::Page2208);
}

void SettingDialog::ShowChipPage(ChipPage kind)
{
    // Shows the requested page and hides the other; a missing page is skipped.
    for (ChipPage each : {ChipPage::Page2208, ChipPage::Page2301})
        if (ChipParameterPage* page = ChipPageOf(each))
            page->setVisible(each == kind);
}

void SettingDialog::Message(const QString& text)
{
    // The hook lets the owner show messages its own way; without it the dialog's own ShowMessage
    // is used.
    if (hooks_.showMessage)
        hooks_.showMessage(this, text);
    else
        ShowMessage(text);
}

void SettingDialog::SetEditText(int id, const QString& text)
{
    if (auto* edit = Item<QLineEdit>(id))
        edit->setText(text);
}

// ---- load and save ------------------------------------------------------------------

void SettingDialog::OnLoadImage()
{
    const QString path = ChooseOpenFile(hooks_, this, kImageFilter);
    if (!path.isEmpty())
        LoadImageFile(path);
}

bool SettingDialog::LoadImageFile(const QString& path)
{
    // Cleared first, so a failed load leaves the path empty instead of naming the previously
    // loaded file.
    SetEditText(kLoadedPathEdit, QString());
    const ImageLoadResult result = document_.LoadImageFile(path, settings_.FwVersions);
    // The firmware name is shown whenever the document read one, even if the load then fails.
    if (result.fwName)
        SetEditText(kFwNameEdit, *result.fwName);
    if (!result.loaded()) {
        Message(result.message);
        return false;
    }
    SetEditText(kLoadedPathEdit, path);
    if (result.fwVersion)
        SetEditText(kFwVersionEdit, *result.fwVersion);
    // The page shown is the one the load result names, while LoadFamilyPage fills the page of the
    // new image's family.
    ShowChipPage(result.chipPage);
    LoadFamilyPage();
    if (QWidget* window = parentWidget())
        window->update();
    return true;
}

void SettingDialog::OnSaveImage()
{
    // Cleared up front, so a cancelled or failed save never leaves an older saved path on show.
    SetEditText(kSavedPathEdit, QString());
    if (!document_.isLoaded()) {
        Message(QString::fromLatin1(kLoadImageFirstText));
        return;
    }
    QString path;
    if (hooks_.chooseSaveFile) {
        path = hooks_.chooseSaveFile(this, kImageFilter);
    } else {
        QFileDialog dialog(this);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setNameFilter(kImageFilter);
        // The default dialog appends .img when the typed name has no suffix.
        dialog.setDefaultSuffix(kImageSuffix);
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            path = dialog.selectedFiles().constFirst();
    }
    if (path.isEmpty())
        return;
    // The page is checked and stored into the image before the write; a refused field stops the
    // save before any file is touched.
    if (!SaveFamilyPage())
        return;
    const ImageSaveResult result = document_.SaveImageFile(path);
    if (!result.saved()) {
        // The file on disk is the old one, whole: the writer replaces it only once
        // the new one is complete.
        Message(result.message);
        return;
    }
    SetEditText(kSavedPathEdit, path);
    // The version edit shows the version the writer reports for the saved file.
    SetEditText(kFwVersionEdit, result.fwVersion);
}

// ---- the chip page ------------------------------------------------------------------

void SettingDialog::LoadFamilyPage()
{
    if (ChipParameterPage* page = FamilyPage()) {
        page->LoadUsbDescriptor();
        page->LoadParameters();
    }
}

bool SettingDialog::CheckChipParameters()
{
    ChipParameterPage* page = FamilyPage();
    // A failing chip page returns before the Custom page is checked, so the Custom page is only
    // checked once the chip page passes.
    if (page && !page->CheckParameters())
        return false;
    // The chip page's save stores the Custom page too, unless the expert words rule.
    return useExpert_ || !customPage_ || customPage_->CheckParameters();
}

bool SettingDialog::SaveFamilyPage()
{
    ChipParameterPage* page = FamilyPage();
    // With no page for the family there is nothing to store, and the save goes on.
    if (!page)
        return true;
    // Every check runs before anything is stored, so a refusal leaves the image as it was.
    if (!page->CheckUsbDescriptor() || !CheckChipParameters())
        return false;
    // A failed descriptor store skips the parameters as well.
    if (!page->SaveUsbDescriptor())
        return false;
    page->SaveParameters();
    return true;
}

bool SettingDialog::StoreChipParameters()
{
    // Before an image is loaded the chip page holds no image's values: stored, its
    // defaults would show in the expert window as words of an image there is not.
    if (!document_.isLoaded())
        return true;
    if (!CheckChipParameters())
        return false;
    if (ChipParameterPage* page = FamilyPage())
        page->SaveParameters();
    return true;
}

void SettingDialog::ReloadChipParameters()
{
    if (ChipParameterPage* page = FamilyPage())
        page->LoadParameters();
}

bool SettingDialog::HandleEnter(QWidget* target)
{
    // A target outside this page is left to others; inside it Enter is consumed even off the
    // buttons, so it triggers nothing else.
    if (!target || (target != this && !isAncestorOf(target)))
        return false;
    if (target == DialogItem(this, kLoadButton))
        OnLoadImage();
    else if (target == DialogItem(this, kSaveButton))
        OnSaveImage();
    return true;
}

} // namespace zelpro
