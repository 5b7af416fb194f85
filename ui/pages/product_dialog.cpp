/*
 * Builds the chip-family chooser from kFamilies: each entry becomes one list item with its masked
 * picture, and the row of the selected item maps back to that entry's family tag. OK, IDOK and a
 * double click on the list viewport all end in OnBnClickedOk, which writes the family into the
 * settings and accepts.
 */
#include "ui/pages/product_dialog.h"

#include "ui/app/module_startup.h"

#include <QBitmap>
#include <QEvent>
#include <QListWidget>


namespace zelpro {

namespace {

constexpr int kCaptionId = 3083;
constexpr int kTitleString = 255;
constexpr int kCaptionString = 256;
constexpr QSize kPictureSize(64, 64);
// Pixels of exactly this colour become transparent in each picture.
const QColor kTransparentColour(255, 0, 255);

// One list item per family, in list order.
struct FamilyChoice {
    const char* text;
    int bitmapId;
    ChipFamilyTag family;
};
// The list rows follow this array's order, and bitmaps_ has one slot per entry.
constexpr std::array<FamilyChoice, 2> kFamilies{{
    {"KV2206/KV2208", 125, kChipFamily2208},
    {"KV2301", 124, kChipFamilyQrt1},
}};

// Without a resource module or bitmap the pixmap is null, no mask is made, and the item gets an
// empty icon.
QPixmap MaskedPicture(int bitmapId)
{
    const ResourceModule* module = CurrentResourceModule();
    QPixmap picture = QPixmap::fromImage(module ? module->Bitmap(bitmapId) : QImage());
    if (!picture.isNull())
        picture.setMask(picture.createMaskFromColor(kTransparentColour, Qt::MaskInColor));
    return picture;
}

} // namespace

ProductDialog::ProductDialog(ZelproSettings& settings, QWidget* parent)
    : TemplateDialog(kTemplateId, parent), settings_(settings)
{
    OnInitDialog();
}

void ProductDialog::OnInitDialog()
{
    RescaleUnlessAt96(settings_);
    MakeBold(settings_, {kCaptionId});
    SetTitleFromString(kTitleString);
    SetItemTextFromString(kCaptionId, kCaptionString);

    // A template without the list leaves list_ null; OK then accepts with ChipFamily unchanged, as
    // both the OK handler and the filter test it.
    list_ = Item<QListWidget>(kListId);
    if (!list_)
        return;
    list_->setIconSize(kPictureSize);
    list_->setMovement(QListView::Static);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    for (size_t i = 0; i < kFamilies.size(); ++i) {
        bitmaps_[i] = MaskedPicture(kFamilies[i].bitmapId);
        // The parent argument puts the item into the list, which then owns it.
        new QListWidgetItem(QIcon(bitmaps_[i]), QString::fromLatin1(kFamilies[i].text), list_);
    }
    // a double click anywhere in the list, on an item or not, ends the chooser
    list_->viewport()->installEventFilter(this);
}

void ProductDialog::accept()
{
    OnBnClickedOk();
}

void ProductDialog::OnBnClickedOk()
{
    // the first selected item, searching from the top
    for (size_t row = 0; list_ && row < kFamilies.size(); ++row) {
        const QListWidgetItem* item = list_->item(static_cast<int>(row));
        if (item && item->isSelected()) {
            settings_.ChipFamily = kFamilies[row].family;
            break;
        }
    }
    QDialog::accept();
}

void ProductDialog::OnNMDblclkList()
{
    OnBnClickedOk();
}

bool ProductDialog::eventFilter(QObject* watched, QEvent* event)
{
    // The filter sits on the viewport because the list's mouse events arrive there.
    if (list_ && watched == list_->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        // the press before it has selected the item under the pointer already
        OnNMDblclkList();
        // Consumed, so the list does not go on to handle a double click after the dialog has
        // accepted.
        return true;
    }
    return TemplateDialog::eventFilter(watched, event);
}

} // namespace zelpro
