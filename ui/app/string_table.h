#pragma once
// Texts by string id: the resource module's table first, then the program's own
// table (ids 130 to 212), each in English and Chinese.

#include "ui/app/resource_module.h"

#include <QString>

#include <optional>

namespace zelpro {

// The program's own table: the text in that language; nothing for an id it lacks.
std::optional<QString> ProgramString(int id, StringLanguage language);

// The module's text (in that language, else its English one), else the program's;
// empty when neither holds the id. module may be null.
QString LookupString(const ResourceModule* module, int id, StringLanguage language);

// Chinese when the system locale's language is Chinese, English otherwise.
StringLanguage SystemStringLanguage();

} // namespace zelpro
