#pragma once
// The resource module: one compiled Qt resource file (Res8.rcc .. Res11.rcc) beside
// the executable, chosen by screen size, that supplies the dialog templates,
// bitmaps, icon, context menu and most texts by id. The four modules differ in
// layout only.

#include "ui/app/dialog_template.h"

#include <QIcon>
#include <QImage>
#include <QSize>
#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace zelpro {

// Windows language ids, as the string tables are keyed.
enum class StringLanguage : int { English = 9, Chinese = 2052 };

struct ModuleChoice {
    int variant = 0;  // 8 .. 11, the program's ResourceVariant
    QString fileName; // "Res8.rcc" .. "Res11.rcc"
    friend bool operator==(const ModuleChoice&, const ModuleChoice&) = default;
};

// The first row of the module table whose width and height bounds the screen
// meets; nothing for a screen below the last row.
std::optional<ModuleChoice> ChooseResourceModule(QSize screen);

struct MenuItemTemplate {
    int id = 0;
    QString text;
};
struct PopupTemplate {
    QString text;
    std::vector<MenuItemTemplate> items;
};
struct MenuTemplate {
    int id = 0;
    std::vector<PopupTemplate> popups;
};

class ResourceModule {
public:
    ResourceModule(const ResourceModule&) = delete;
    ResourceModule& operator=(const ResourceModule&) = delete;
    ~ResourceModule(); // unregisters the file

    // Registers the file and checks that it holds everything the program needs.
    // Nothing, with the reason in *error, when the file is missing, is not a
    // compiled resource file, or lacks or garbles a resource the program uses.
    static std::unique_ptr<ResourceModule> Load(const QString& path, QString* error);

    const QString& Path() const { return path_; }

    std::optional<DialogTemplate> Template(int id) const;
    QByteArray TemplateSource(int id) const;     // the .ui text; empty when the module lacks it
    QImage Bitmap(int id) const;                 // null when the module lacks it
    QIcon Icon(int id) const;                    // null when the module lacks it; needs the QApplication
    std::vector<QImage> IconImages(int id) const; // the icon's sizes
    std::optional<MenuTemplate> Menu(int id) const;
    // The module's own table only: the text in that language, else its English text.
    std::optional<QString> String(int id, StringLanguage language) const;

private:
    explicit ResourceModule(QString path, QString root);
    QString ResourcePath(const QString& relative) const;
    QString CheckContents() const; // the first fault, empty when complete

    QString path_;
    QString root_; // where the file is registered in the resource tree
    std::map<int, std::map<int, QString>> strings_; // id -> language -> text
};

// What the program needs from every module, and the control ids each template must hold.
struct RequiredResources {
    std::map<int, std::vector<int>> templates; // template id -> control ids
    std::vector<int> bitmaps;
    std::map<int, QSize> bitmapSizes;          // bitmaps whose size is fixed
    std::vector<int> icons;
    std::map<int, std::vector<int>> menus;     // menu id -> commands of its first popup
};
const RequiredResources& ProgramResources();

} // namespace zelpro
