/*
 * Turns the text of a farm description into a SimFarmSpec and checks that the result can be built.
 * LoadSimFarmFile reads and decodes the file and hands it to ParseSimFarm. ParseSimFarm walks the
 * lines: a header appends a hub or device spec, and each key line is applied to that spec through
 * a table of rules that parse and store the value. When a section closes, its cross-key needs are
 * checked, and FindSimFarmProblem then checks names, ports, hub loops and sizes across the whole
 * farm. The first error stops everything and is reported with the line it arose on.
 */
#include "platform/sim/sim_config.h"

#include "platform/device_tree.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace zelpro::platform::sim {
namespace {

// 1 << 20 is 1 MiB; LoadSimFarmFile refuses anything longer.
constexpr qint64 kMaxFileBytes = 1 << 20;
// Upper bound for a hub's port count and for any port number given in the file.
constexpr int kMaxHubPorts = 255;

// ---- values ---------------------------------------------------------------

struct Value {
    // A parse result: number on success, otherwise error holds the message shown to the user.
    std::optional<uint64_t> number;
    QString error; // set when number is empty
};

Value Fail(const QString& why)
{
    return {std::nullopt, why};
}

// Maps one character to its digit value in base 10 or 16, or to -1. Letters count only below the
// base: for base 10, 'a' gives 10, which is not below 10, so the result is -1.
int DigitValue(QChar c, int base)
{
    const char16_t u = c.unicode();
    int value = -1;
    if (u >= u'0' && u <= u'9')
        value = u - u'0';
    else if (u >= u'a' && u <= u'f')
        value = u - u'a' + 10;
    else if (u >= u'A' && u <= u'F')
        value = u - u'A' + 10;
    return value < base ? value : -1;
}

// Accumulates digits left to right with no sign, prefix or whitespace allowed, and rejects any
// value above max before it can wrap.
Value ParseUnsigned(QStringView text, int base, uint64_t max)
{
    if (text.isEmpty())
        return Fail(QStringLiteral("a number is missing"));
    uint64_t result = 0;
    for (QChar c : text) {
        const int digit = DigitValue(c, base);
        if (digit < 0)
            return Fail(QStringLiteral("'%1' is not a %2 number").arg(text, base == 16 ? u"hexadecimal" : u"decimal"));
        // Checks that result * base + digit stays within max without computing it. Example with
        // max 255: after "25", digit 6 gives (255 - 6) / 10 = 24 < 25, so "256" fails; digit 5
        // gives 250 / 10 = 25, so "255" passes.
        if (result > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
            return Fail(QStringLiteral("'%1' is larger than %2").arg(text).arg(max));
        result = result * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    return {result, {}};
}

// Decimal in [min, max]; the upper bound is enforced while parsing, the lower one afterwards.
Value ParseDecimal(const QString& text, uint64_t min, uint64_t max)
{
    Value value = ParseUnsigned(text, 10, max);
    if (value.number && *value.number < min)
        return Fail(QStringLiteral("%1 is smaller than %2").arg(*value.number).arg(min));
    return value;
}

// Hexadecimal with or without "0x".
Value ParseHex(const QString& text, uint64_t max)
{
    QStringView digits(text);
    // The prefix is matched without regard to case; "0x" alone leaves no digits and reports a
    // missing number.
    if (digits.startsWith(u"0x", Qt::CaseInsensitive))
        digits = digits.mid(2);
    return ParseUnsigned(digits, 16, max);
}

struct SizeSuffix {
    QChar suffix;
    int shift;
};
// Each suffix is a power of two given as a shift: K is 1 << 10, T is 1 << 40.
const SizeSuffix kSizeSuffixes[] = {{u'K', 10}, {u'M', 20}, {u'G', 30}, {u'T', 40}};

// Decimal bytes, or with K, M, G or T for binary multiples.
Value ParseSize(const QString& text)
{
    int shift = 0;
    QStringView digits(text);
    // At most one suffix is removed, so "4K" leaves "4" with shift 10, and "K" alone leaves
    // nothing and reports a missing number.
    for (const SizeSuffix& entry : kSizeSuffixes) {
        if (digits.endsWith(entry.suffix, Qt::CaseInsensitive)) {
            shift = entry.shift;
            digits.chop(1);
            break;
        }
    }
    // The limit is shifted down so that shifting the result back up cannot overflow: "4K" parses 4
    // and becomes 4096, while a number too large for its suffix is reported against the reduced
    // limit.
    Value value = ParseUnsigned(digits, 10, std::numeric_limits<uint64_t>::max() >> shift);
    if (value.number)
        *value.number <<= shift;
    return value;
}

Value ParseFlag(const QString& text)
{
    // Only the exact lower-case words are accepted, unlike the word tables, which ignore case.
    if (text == u"yes")
        return {1, {}};
    if (text == u"no")
        return {0, {}};
    return Fail(QStringLiteral("'%1' is neither yes nor no").arg(text));
}

// One of the words of a table, without regard to case.
template <typename T>
struct Word {
    const char16_t* text;
    T value;
};

// Reverse lookup used in messages; a value missing from the table gives an empty text.
template <typename T, size_t N>
QString WordText(const Word<T> (&words)[N], T value)
{
    for (const Word<T>& word : words) {
        if (word.value == value)
            return QString::fromUtf16(word.text);
    }
    return {};
}

// Returns the first entry that matches without regard to case; on no match, error lists every word
// of the table in table order.
template <typename T, size_t N>
std::optional<T> ParseWord(const QString& text, const Word<T> (&words)[N], QString* error)
{
    QStringList names;
    for (const Word<T>& word : words) {
        if (text.compare(QString::fromUtf16(word.text), Qt::CaseInsensitive) == 0)
            return word.value;
        names << QString::fromUtf16(word.text);
    }
    *error = QStringLiteral("'%1' is not one of %2").arg(text, names.join(u", "));
    return std::nullopt;
}

// Word tables: the file spelling on the left, the stored value on the right. They are
// namespace-scope arrays, so Choice may hold them by reference.
const Word<SimDeviceKind> kKinds[] = {
    {u"chip", SimDeviceKind::VendorChip},
    {u"foreign-usb-disk", SimDeviceKind::ForeignUsbDisk},
    {u"non-usb-disk", SimDeviceKind::NonUsbDisk},
};
const Word<SimChipModel> kModels[] = {
    {u"KV2206", SimChipModel::KV2206},
    {u"KV2208", SimChipModel::KV2208},
    {u"KV2208-gen2", SimChipModel::KV2208Gen2},
    {u"KV2301", SimChipModel::KV2301},
};
// Speeds are stored as 0, 1 or 2, the range that FindSimFarmProblem checks.
const Word<int> kSpeeds[] = {{u"low", 0}, {u"full", 1}, {u"high", 2}};
const Word<char> kModes[] = {{u"F", 'F'}, {u"B", 'B'}};
const Word<uint8_t> kCardTypes[] = {{u"mmc", 1}, {u"sd", 2}};

// ---- keys -----------------------------------------------------------------

// Which devices a key applies to.
enum class Scope {
    Any,
    UsbDevice, // chip or foreign USB disk
    Chip,
};

// Applies a value; returns an empty text or what is wrong with the value.
template <typename Spec>
using Apply = std::function<QString(Spec&, const QString&)>;

// Wraps a parser and a setter into an Apply. The setter runs only when parsing produced a number,
// so a bad value leaves the spec unchanged and returns the parser's message.
template <typename Spec, typename Setter>
Apply<Spec> Numeric(std::function<Value(const QString&)> parse, Setter set)
{
    return [parse, set](Spec& spec, const QString& text) {
        const Value value = parse(text);
        if (!value.number)
            return value.error;
        set(spec, *value.number);
        return QString();
    };
}

template <typename Spec, typename Setter>
Apply<Spec> Decimal(uint64_t min, uint64_t max, Setter set)
{
    return Numeric<Spec>([=](const QString& t) { return ParseDecimal(t, min, max); }, set);
}

template <typename Spec, typename Setter>
Apply<Spec> Hex(uint64_t max, Setter set)
{
    return Numeric<Spec>([=](const QString& t) { return ParseHex(t, max); }, set);
}

template <typename Spec, typename Setter>
Apply<Spec> Size(Setter set)
{
    return Numeric<Spec>(ParseSize, set);
}

template <typename Spec, typename Setter>
Apply<Spec> Flag(Setter set)
{
    return Numeric<Spec>(ParseFlag, set);
}

template <typename Spec, typename T, size_t N, typename Setter>
Apply<Spec> Choice(const Word<T> (&words)[N], Setter set)
{
    // Captures the table by reference and the setter by copy; the stored value of the matching
    // word goes to the setter unchanged.
    return [&words, set](Spec& spec, const QString& text) {
        QString error;
        const std::optional<T> value = ParseWord(text, words, &error);
        if (!value)
            return error;
        set(spec, *value);
        return QString();
    };
}

// "none", or "sd|mmc NUMBER BLOCKS [BLOCK_LENGTH]".
Apply<SimDeviceSpec> CardSlot(size_t slot)
{
    // Builds the slot in a local SimCardSlot and stores it only after every part has parsed, so a
    // rejected value leaves the slot as it was. "none" stores a default-constructed slot.
    return [slot](SimDeviceSpec& device, const QString& text) {
        SimCardSlot card;
        if (text.compare(u"none", Qt::CaseInsensitive) != 0) {
            // Parts are split on spaces with empty parts skipped, so runs of spaces between parts
            // are allowed.
            const QStringList parts = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (parts.size() < 3 || parts.size() > 4)
                return QStringLiteral("a card is 'none' or 'sd|mmc NUMBER BLOCKS [BLOCK_LENGTH]'");
            QString error;
            const std::optional<uint8_t> type = ParseWord(parts[0], kCardTypes, &error);
            if (!type)
                return error;
            const Value number = ParseDecimal(parts[1], 0, 0xFF);
            const Value blocks = ParseDecimal(parts[2], 1, 0xFFFFFFFF);
            // Block length defaults to 512 and may not be below it. Example: "sd 3 1024" gives
            // type 2, number 3 and 1024 blocks of 512 bytes.
            const Value length = parts.size() == 4 ? ParseDecimal(parts[3], 512, 0xFFFFFFFF) : Value{512, {}};
            // The first of number, blocks and length that failed supplies the message.
            for (const Value* value : {&number, &blocks, &length}) {
                if (!value->number)
                    return value->error;
            }
            card = {*type, static_cast<uint8_t>(*number.number), static_cast<uint32_t>(*blocks.number),
                    static_cast<uint32_t>(*length.number)};
        }
        device.cardSlots[slot] = card;
        return QString();
    };
}

// One key of a section: its spelling in the file, the device kinds it is allowed for, and how its
// value is parsed and stored. All hub rules use Scope::Any.
template <typename Spec>
struct KeyRule {
    const char* key;
    Scope scope;
    Apply<Spec> apply;
};

using D = SimDeviceSpec;
using H = SimHubSpec;

const std::vector<KeyRule<H>>& HubKeys()
{
    // Built once on the first call and kept for the life of the program; FindRule returns pointers
    // into it.
    static const std::vector<KeyRule<H>> keys = {
        {"parent", Scope::Any, [](H& h, const QString& t) { h.parent = t; return QString(); }},
        {"parent_port", Scope::Any, Decimal<H>(1, kMaxHubPorts, [](H& h, uint64_t v) { h.parentPort = int(v); })},
        {"ports", Scope::Any, Decimal<H>(1, kMaxHubPorts, [](H& h, uint64_t v) { h.ports = int(v); })},
        {"vid", Scope::Any, Hex<H>(0xFFFF, [](H& h, uint64_t v) { h.vendorId = uint16_t(v); })},
        {"pid", Scope::Any, Hex<H>(0xFFFF, [](H& h, uint64_t v) { h.productId = uint16_t(v); })},
    };
    return keys;
}

// Ceiling for the fault counters.
constexpr uint64_t kMaxCount = 1000000;
// 3600000 ms is one hour; latency_us allows the same hour expressed in microseconds.
constexpr uint64_t kMaxMilliseconds = 3600000;

const std::vector<KeyRule<D>>& DeviceKeys()
{
    // Each key appears once, so the order affects only how long FindRule searches. Scope is not
    // enforced when a value is applied but in CheckSection, once the section's final kind is
    // known.
    static const std::vector<KeyRule<D>> keys = {
        {"kind", Scope::Any, Choice<D>(kKinds, [](D& d, SimDeviceKind v) { d.kind = v; })},
        {"hub", Scope::UsbDevice, [](D& d, const QString& t) { d.hub = t; return QString(); }},
        {"port", Scope::UsbDevice, Decimal<D>(1, kMaxHubPorts, [](D& d, uint64_t v) { d.port = int(v); })},
        {"vid", Scope::UsbDevice, Hex<D>(0xFFFF, [](D& d, uint64_t v) { d.vendorId = uint16_t(v); })},
        {"pid", Scope::UsbDevice, Hex<D>(0xFFFF, [](D& d, uint64_t v) { d.productId = uint16_t(v); })},
        {"serial", Scope::UsbDevice, [](D& d, const QString& t) { d.serial = t; return QString(); }},
        {"speed", Scope::UsbDevice, Choice<D>(kSpeeds, [](D& d, int v) { d.speed = v; })},
        {"bcd_usb", Scope::UsbDevice, Hex<D>(0xFFFF, [](D& d, uint64_t v) { d.bcdUsb = uint16_t(v); })},
        {"model", Scope::Chip, Choice<D>(kModels, [](D& d, SimChipModel v) { d.model = v; })},
        {"mode", Scope::Chip, Choice<D>(kModes, [](D& d, char v) { d.mode = v; })},
        {"version", Scope::Chip, Hex<D>(0xFFFFFFFF, [](D& d, uint64_t v) { d.versionWord = uint32_t(v); })},
        {"chip_id", Scope::Chip, Hex<D>(0xFFFFFFFF, [](D& d, uint64_t v) { d.chipId = uint32_t(v); })},
        {"flash_jedec", Scope::Chip, Hex<D>(0xFFFFFF, [](D& d, uint64_t v) { d.flash.jedecId = uint32_t(v); })},
        {"flash_short_id", Scope::Chip, Hex<D>(0xFFFF, [](D& d, uint64_t v) { d.flash.shortId = uint16_t(v); })},
        {"flash_answers_9f", Scope::Chip, Flag<D>([](D& d, uint64_t v) { d.flash.answersJedec9F = v != 0; })},
        {"flash_size", Scope::Chip, Size<D>([](D& d, uint64_t v) { d.flash.sizeBytes = uint32_t(v); })},
        {"flash_protected", Scope::Chip, Flag<D>([](D& d, uint64_t v) { d.flash.statusProtected = v != 0; })},
        {"flash_erase_ms", Scope::Chip,
         Decimal<D>(0, kMaxMilliseconds, [](D& d, uint64_t v) { d.flash.chipEraseTime = std::chrono::milliseconds(v); })},
        {"memory", Scope::Chip, Size<D>([](D& d, uint64_t v) { d.memoryBytes = uint32_t(v); })},
        {"card1", Scope::Chip, CardSlot(0)},
        {"card2", Scope::Chip, CardSlot(1)},
        {"card3", Scope::Chip, CardSlot(2)},
        {"card4", Scope::Chip, CardSlot(3)},
        {"restart_delay_ms", Scope::Chip,
         Decimal<D>(0, kMaxMilliseconds, [](D& d, uint64_t v) { d.restartDelay = std::chrono::milliseconds(v); })},
        {"new_number_on_restart", Scope::Chip, Flag<D>([](D& d, uint64_t v) { d.newNumberOnRestart = v != 0; })},
        {"latency_us", Scope::Chip,
         Decimal<D>(0, kMaxMilliseconds * 1000, [](D& d, uint64_t v) { d.commandLatency = std::chrono::microseconds(v); })},
        {"disk", Scope::Any, Size<D>([](D& d, uint64_t v) { d.diskBytes = v; })},
        {"cdrom", Scope::Any, Size<D>([](D& d, uint64_t v) { d.cdromBytes = v; })},
        {"cdrom_flash_offset", Scope::Chip, Size<D>([](D& d, uint64_t v) { d.cdromFlashOffset = v; })},
        {"fail_commands", Scope::Chip, Decimal<D>(0, kMaxCount, [](D& d, uint64_t v) { d.faults.failCommands = int(v); })},
        {"timeout_commands", Scope::Chip,
         Decimal<D>(0, kMaxCount, [](D& d, uint64_t v) { d.faults.timeoutCommands = int(v); })},
        {"short_returns", Scope::Chip, Decimal<D>(0, kMaxCount, [](D& d, uint64_t v) { d.faults.shortReturns = int(v); })},
        {"faults_after", Scope::Chip,
         Decimal<D>(0, kMaxCount, [](D& d, uint64_t v) { d.faults.faultsAfterCommands = int(v); })},
        {"leave_bus_after", Scope::Chip,
         Decimal<D>(0, kMaxCount, [](D& d, uint64_t v) { d.faults.leaveBusAfterCommands = int(v); })},
        {"veto_eject", Scope::UsbDevice, Decimal<D>(0, kMaxCount, [](D& d, uint64_t v) { d.faults.vetoEject = int(v); })},
        {"flip_bit_at", Scope::Any,
         Decimal<D>(0, std::numeric_limits<uint64_t>::max() - 1, [](D& d, uint64_t v) { d.faults.flipBitAtByte = v; })},
        {"fake_capacity", Scope::Any, Size<D>([](D& d, uint64_t v) { d.faults.fakeCapacityBytes = v; })},
    };
    return keys;
}

// Linear search by exact, case-sensitive key; returns null for an unknown key.
template <typename Spec>
const KeyRule<Spec>* FindRule(const std::vector<KeyRule<Spec>>& rules, const QString& key)
{
    for (const KeyRule<Spec>& rule : rules) {
        if (key == QLatin1String(rule.key))
            return &rule;
    }
    return nullptr;
}

bool InScope(Scope scope, SimDeviceKind kind)
{
    switch (scope) {
    case Scope::Any:
        return true;
    case Scope::UsbDevice:
        return kind != SimDeviceKind::NonUsbDisk;
    case Scope::Chip:
        return kind == SimDeviceKind::VendorChip;
    }
    // Reached only for a Scope value outside its enumerators.
    return false;
}

// ---- file -----------------------------------------------------------------

struct Section {
    // isHub tells whether the section's spec was appended to farm.hubs or to farm.devices.
    // keyLines serves both duplicate detection while parsing and the checks in CheckSection.
    bool isHub = false;
    int headerLine = 0;
    std::map<QString, int> keyLines; // key -> line it was given on
};

QString LineError(int line, const QString& message)
{
    return QStringLiteral("line %1: %2").arg(line).arg(message);
}

// Keys whose meaning depends on the whole section: checked once it is complete.
std::optional<QString> CheckSection(const Section& section, const SimFarmSpec& farm)
{
    // Gives the line of a key, or 0 when it is absent. Lines start at 1, so 0 can mean not given.
    auto lineOf = [&](const char* key) {
        const auto it = section.keyLines.find(QLatin1String(key));
        return it == section.keyLines.end() ? 0 : it->second;
    };
    if (section.isHub) {
        // The section being closed is always the last spec appended.
        const SimHubSpec& hub = farm.hubs.back();
        if (hub.parent.isEmpty()) {
            // A hub without a parent takes no upstream port, so these keys are errors on it; a hub
            // with a parent must name the port it uses.
            for (const char* key : {"parent_port", "vid", "pid"}) {
                if (lineOf(key))
                    return LineError(lineOf(key), QStringLiteral("'%1' applies only to a hub with a parent").arg(key));
            }
        } else if (!lineOf("parent_port")) {
            return LineError(section.headerLine, QStringLiteral("hub '%1' has a parent but no parent_port").arg(hub.name));
        }
        return std::nullopt;
    }
    const SimDeviceSpec& device = farm.devices.back();
    // Every key here already matched a rule while parsing, because an unknown key stops
    // ParseSimFarm, so rule is non-null. Checking after the section is complete lets kind appear
    // after keys that depend on it.
    for (const auto& [key, line] : section.keyLines) {
        const KeyRule<D>* rule = FindRule(DeviceKeys(), key);
        if (!InScope(rule->scope, device.kind))
            return LineError(line, QStringLiteral("'%1' does not apply to a device of kind %2")
                                       .arg(key, WordText(kKinds, device.kind)));
    }
    // Every USB device needs a place in the hub tree; a non-USB disk may leave out both keys.
    if (device.kind != SimDeviceKind::NonUsbDisk) {
        for (const char* key : {"hub", "port"}) {
            if (!lineOf(key))
                return LineError(section.headerLine, QStringLiteral("device '%1' needs '%2'").arg(device.name, key));
        }
    }
    return std::nullopt;
}

const QRegularExpression& HeaderPattern()
{
    // Accepts "[hub NAME]" or "[device NAME]" with optional spaces inside the brackets. The kind
    // must be lower case, and NAME is one run without whitespace.
    static const QRegularExpression pattern(QStringLiteral(R"(^\[\s*(hub|device)\s+(\S+)\s*\]$)"));
    return pattern;
}

} // namespace

std::optional<SimFarmSpec> ParseSimFarm(const QString& text, QString* error)
{
    QString ignored;
    // Messages always go through this reference, so a null error simply discards them.
    QString& message = error ? *error : ignored;
    SimFarmSpec farm;
    std::optional<Section> section;
    // Header line of each hub and device, in the order they were appended, so an index from
    // FindSimFarmProblem maps back to a line.
    std::vector<int> hubLines;
    std::vector<int> deviceLines;

    // Runs the whole-section checks on the section in progress; returns true when no section has
    // started yet.
    auto closeSection = [&]() -> bool {
        if (!section)
            return true;
        if (std::optional<QString> problem = CheckSection(*section, farm)) {
            message = *problem;
            return false;
        }
        return true;
    };

    const QStringList lines = text.split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int lineNumber = static_cast<int>(i) + 1;
        // trimmed also drops a trailing carriage return, so CRLF files parse the same way. Line
        // numbers count from 1 and include blank and comment lines.
        const QString line = lines[i].trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            const QRegularExpressionMatch match = HeaderPattern().match(line);
            if (!match.hasMatch()) {
                message = LineError(lineNumber, QStringLiteral("a section is '[hub NAME]' or '[device NAME]'"));
                return std::nullopt;
            }
            // The previous section is checked before the new spec is appended, because
            // CheckSection reads the last element.
            if (!closeSection())
                return std::nullopt;
            section = Section{match.captured(1) == u"hub", lineNumber, {}};
            if (section->isHub) {
                // An empty spec is appended at once and filled in place by each key line, so
                // back() is always the section in progress.
                farm.hubs.push_back(SimHubSpec{});
                farm.hubs.back().name = match.captured(2);
                hubLines.push_back(lineNumber);
            } else {
                farm.devices.push_back(SimDeviceSpec{});
                farm.devices.back().name = match.captured(2);
                deviceLines.push_back(lineNumber);
            }
            continue;
        }
        // The line is split at the first '=', so a value may itself contain '='.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) {
            message = LineError(lineNumber, QStringLiteral("expected 'key = value'"));
            return std::nullopt;
        }
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (!section) {
            message = LineError(lineNumber, QStringLiteral("'%1' stands before the first section").arg(key));
            return std::nullopt;
        }
        // A key may appear once per section; a second occurrence fails even when it repeats the
        // same value.
        if (!section->keyLines.emplace(key, lineNumber).second) {
            message = LineError(lineNumber, QStringLiteral("'%1' is given twice in this section").arg(key));
            return std::nullopt;
        }
        QString problem;
        if (section->isHub) {
            const KeyRule<H>* rule = FindRule(HubKeys(), key);
            problem = rule ? rule->apply(farm.hubs.back(), value) : QStringLiteral("unknown hub key '%1'").arg(key);
        } else {
            const KeyRule<D>* rule = FindRule(DeviceKeys(), key);
            problem = rule ? rule->apply(farm.devices.back(), value) : QStringLiteral("unknown device key '%1'").arg(key);
        }
        if (!problem.isEmpty()) {
            // The message is prefixed with the key so that it names what was wrong.
            message = LineError(lineNumber, key + QStringLiteral(": ") + problem);
            return std::nullopt;
        }
    }
    // The last section has no following header, so it is closed here.
    if (!closeSection())
        return std::nullopt;

    // Checks that span sections, such as ports and hub parents, run only once the whole text has
    // parsed; the problem's index picks the header line of the offending spec.
    if (const std::optional<SimFarmProblem> problem = FindSimFarmProblem(farm)) {
        const std::vector<int>& headerLines = problem->where == SimFarmProblem::Where::Hub ? hubLines : deviceLines;
        message = LineError(headerLines[problem->index], problem->message);
        return std::nullopt;
    }
    return farm;
}

std::optional<SimFarmSpec> LoadSimFarmFile(const QString& filePath, QString* error)
{
    QString ignored;
    QString& message = error ? *error : ignored;
    QFile file(filePath);
    if (!file.open(QIODevice::ReadOnly)) {
        message = QStringLiteral("%1: %2").arg(filePath, file.errorString());
        return std::nullopt;
    }
    // Reading one byte past the limit tells an oversized file apart from one of exactly 1 MiB
    // without reading the rest.
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    if (bytes.size() > kMaxFileBytes) {
        message = QStringLiteral("%1: larger than %2 bytes").arg(filePath).arg(kMaxFileBytes);
        return std::nullopt;
    }
    // Invalid UTF-8 sets the decoder's error state instead of failing the call, so the state is
    // checked after decoding.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    if (decoder.hasError()) {
        message = QStringLiteral("%1: not UTF-8 text").arg(filePath);
        return std::nullopt;
    }
    QString parseError;
    std::optional<SimFarmSpec> farm = ParseSimFarm(text, &parseError);
    // The parse message already starts with "line N: "; the path goes in front of it.
    if (!farm)
        message = QStringLiteral("%1: %2").arg(filePath, parseError);
    return farm;
}

std::optional<SimFarmProblem> FindSimFarmProblem(const SimFarmSpec& farm)
{
    using Where = SimFarmProblem::Where;
    // A name starts with a letter, digit or '_' and may continue with '.' and '-' as well; an
    // empty name never matches.
    static const QRegularExpression namePattern(QStringLiteral(R"(^[A-Za-z0-9_][A-Za-z0-9_.-]*$)"));
    auto problem = [](Where where, size_t index, const QString& message) {
        return std::optional<SimFarmProblem>(SimFarmProblem{where, index, message});
    };

    // Maps hub name to index. It is built in this first pass so that later lookups by parent or
    // hub name find every hub.
    std::map<QString, size_t> hubIndex;
    for (size_t i = 0; i < farm.hubs.size(); ++i) {
        const SimHubSpec& hub = farm.hubs[i];
        if (!namePattern.match(hub.name).hasMatch())
            return problem(Where::Hub, i, QStringLiteral("'%1' is not a usable hub name (letters, digits, '_', '.', '-')").arg(hub.name));
        if (!hubIndex.emplace(hub.name, i).second)
            return problem(Where::Hub, i, QStringLiteral("hub '%1' is described twice").arg(hub.name));
        // Rejects any port count outside 1 to kMaxHubPorts, the range that claimPort later checks
        // port numbers against.
        if (hub.ports < 1 || hub.ports > kMaxHubPorts)
            return problem(Where::Hub, i, QStringLiteral("hub '%1' has %2 ports (1 to %3)").arg(hub.name).arg(hub.ports).arg(kMaxHubPorts));
    }

    // Who sits on each port: the first claim wins, a second one is the problem.
    std::map<std::pair<size_t, int>, QString> occupants;
    // Returns an empty text on success. occupants is keyed by hub index and port and shared by
    // hubs and devices, so each port is taken once overall, and hubs make their claims before
    // devices.
    auto claimPort = [&](const QString& hubName, int port, const QString& who) -> QString {
        const auto hub = hubIndex.find(hubName);
        if (hub == hubIndex.end())
            return QStringLiteral("%1 hangs on hub '%2', which is not described").arg(who, hubName);
        const int ports = farm.hubs[hub->second].ports;
        if (port < 1 || port > ports)
            return QStringLiteral("%1: hub '%2' has no port %3 (1 to %4)").arg(who, hubName).arg(port).arg(ports);
        const auto [it, inserted] = occupants.emplace(std::make_pair(hub->second, port), who);
        if (!inserted)
            return QStringLiteral("%1: port %2 of hub '%3' is already taken by %4").arg(who).arg(port).arg(hubName, it->second);
        return {};
    };

    for (size_t i = 0; i < farm.hubs.size(); ++i) {
        const SimHubSpec& hub = farm.hubs[i];
        if (hub.parent.isEmpty())
            continue;
        const QString who = QStringLiteral("hub '%1'").arg(hub.name);
        if (const QString why = claimPort(hub.parent, hub.parentPort, who); !why.isEmpty())
            return problem(Where::Hub, i, why);
        // Climbing from here must reach a root hub within as many steps as there are hubs.
        size_t current = i;
        // Example: hub A on B and hub B on A. From A the climb reaches B at step 0 and A again at
        // step 1; at step 2 the count reaches the two hubs, so a loop is reported. A chain that
        // ends at a hub with no parent stops the loop.
        for (size_t steps = 0; !farm.hubs[current].parent.isEmpty(); ++steps) {
            if (steps >= farm.hubs.size())
                return problem(Where::Hub, i, QStringLiteral("hub '%1' hangs below itself").arg(hub.name));
            current = hubIndex.at(farm.hubs[current].parent);
        }
    }

    // Devices are checked in order, and the first problem found ends the search.
    std::set<std::tuple<uint16_t, uint16_t, QString>> usbIds;
    std::map<QString, size_t> deviceIndex;
    for (size_t i = 0; i < farm.devices.size(); ++i) {
        const SimDeviceSpec& device = farm.devices[i];
        const QString who = QStringLiteral("device '%1'").arg(device.name);
        if (!namePattern.match(device.name).hasMatch())
            return problem(Where::Device, i, QStringLiteral("'%1' is not a usable device name (letters, digits, '_', '.', '-')").arg(device.name));
        if (!deviceIndex.emplace(device.name, i).second)
            return problem(Where::Device, i, QStringLiteral("%1 is described twice").arg(who));
        if (device.diskBytes % 512 != 0)
            return problem(Where::Device, i, QStringLiteral("%1: disk size %2 is not whole 512-byte sectors").arg(who).arg(device.diskBytes));
        // A fake capacity, when set, must be whole sectors and strictly above the disk size.
        // Example: with a disk of 1048576 bytes, a fake of 2097152 passes and a fake of 1048576
        // does not.
        if (const uint64_t fake = device.faults.fakeCapacityBytes; fake != 0 && (fake % 512 != 0 || fake <= device.diskBytes))
            return problem(Where::Device, i,
                           QStringLiteral("%1: a fake capacity of %2 bytes is not whole 512-byte sectors above its disk size %3")
                               .arg(who).arg(fake).arg(device.diskBytes));
        // With no disk the check above passes any whole-sector fake value, so this case is caught
        // separately.
        if (device.faults.fakeCapacityBytes != 0 && device.diskBytes == 0)
            return problem(Where::Device, i, QStringLiteral("%1: a fake capacity needs a disk").arg(who));
        if (device.cdromBytes % 2048 != 0)
            return problem(Where::Device, i, QStringLiteral("%1: CD-ROM size %2 is not whole 2048-byte sectors").arg(who).arg(device.cdromBytes));
        // The offset is compared to the flash size first so that size minus offset cannot wrap.
        // Example: an 8 MiB flash with offset 6 MiB leaves 2 MiB, so a 4 MiB CD-ROM is refused.
        if (CdromShowsFlash(device)
            && (device.cdromFlashOffset > device.flash.sizeBytes
                || device.cdromBytes > device.flash.sizeBytes - device.cdromFlashOffset))
            return problem(Where::Device, i,
                           QStringLiteral("%1: a CD-ROM of %2 bytes from flash offset %3 does not fit its flash of %4 bytes")
                               .arg(who).arg(device.cdromBytes).arg(device.cdromFlashOffset).arg(device.flash.sizeBytes));
        // A non-USB disk takes no port, so the port, speed, card and USB id checks are skipped for
        // it.
        if (device.kind == SimDeviceKind::NonUsbDisk) {
            if (!device.hub.isEmpty())
                return problem(Where::Device, i, QStringLiteral("%1 is not a USB device and hangs on no hub").arg(who));
            continue;
        }
        if (const QString why = claimPort(device.hub, device.port, who); !why.isEmpty())
            return problem(Where::Device, i, why);
        if (device.speed < 0 || device.speed > 2)
            return problem(Where::Device, i, QStringLiteral("%1: speed %2 is not 0, 1 or 2").arg(who).arg(device.speed));
        const bool hasCards = std::any_of(device.cardSlots.begin(), device.cardSlots.end(),
                                          [](const SimCardSlot& card) { return card.type != 0; });
        if (hasCards && (device.kind != SimDeviceKind::VendorChip || device.model != SimChipModel::KV2301))
            return problem(Where::Device, i, QStringLiteral("%1: only a KV2301 has card slots").arg(who));
        // Only serials that device_ids::IsUsableInstanceSerial accepts join the uniqueness check;
        // other devices may repeat the same vendor and product id.
        if (device_ids::IsUsableInstanceSerial(device.serial)
            && !usbIds.emplace(device.vendorId, device.productId, device.serial).second)
            return problem(Where::Device, i, QStringLiteral("%1 has the same vendor id, product id and serial as another device").arg(who));
    }
    return std::nullopt;
}

} // namespace zelpro::platform::sim
