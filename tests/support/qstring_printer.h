#pragma once
// GoogleTest prints a QString as its text in quotes (found by argument-dependent
// lookup: QString lives in the global namespace).

#include <QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}
