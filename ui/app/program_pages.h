#pragma once
// The program's editor pages behind their hooks: the chip pages the Setting page
// makes and the expert window the main window's button opens. main.cpp sets them
// into DialogHooks; the editor's end-to-end test uses the same ones.

class QWidget;

namespace zelpro {

class ChipParameterPage;
class SettingDialog;
enum class ChipPage;
struct ZelproSettings;

// DialogHooks::makeChipPage: the KV2208 page or the KV2301 page, made as the Setting page's child.
ChipParameterPage* MakeProgramChipPage(ChipPage kind, SettingDialog& setting);

// DialogHooks::showExpertSetting: the modal expert window over the main window's
// Setting page; nothing when the parent is not the main window.
void ShowProgramExpertSetting(QWidget* parent, ZelproSettings& settings);

} // namespace zelpro
