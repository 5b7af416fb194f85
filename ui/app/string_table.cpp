/*
 * Holds the program's own English and Chinese texts and answers text lookups by id, asking the
 * resource module's table before this one. ProgramString searches the sorted table, LookupString
 * chains the module and ProgramString, and SystemStringLanguage picks the language from the system
 * locale.
 */
#include "ui/app/string_table.h"

#include <QLocale>

#include <algorithm>
#include <iterator>

namespace zelpro {

namespace {

// One row of the program's table; both texts are converted from UTF-8 only when they are looked
// up.
struct ProgramText {
    int id;
    const char* english; // UTF-8
    const char* chinese; // UTF-8
};

// Sorted by id. Ids this table lacks live in the resource modules only.
constexpr ProgramText kProgramTexts[] = {
    {130, "          Setting", "          设置"},
    {131, "          Testing", "          测试"},
    {132, "Load Image ...", "加载映像 ..."},
    {133, "Save Image ...", "保存映像 ..."},
    {134, "USB Descriptor Parameter Setting", "USB 描述符参数设置"},
    {135, "Vendor ID", "厂商 ID"},
    {136, "Product ID", "产品 ID"},
    {137, "Serial Number", "序列号"},
    {138, "Auto Increase", "自动递增"},
    {139, "Manufacture String", "制造商字符串"},
    {140, "Product String", "产品字符串"},
    {141, "LED Setting", "LED 设置"},
    {142, "Schema", "方案"},
    {143, "Status", "状态"},
    {144, "Fixed brightness", "固定亮度"},
    {145, "(dark)", "(暗)"},
    {146, "(bright)", "(亮)"},
    {147, "Blink 100 ms", "闪烁 100 毫秒"},
    {148, "Blink 500 ms", "闪烁 500 毫秒"},
    {149, "Blink 1 s", "闪烁 1 秒"},
    {150, "Fade 2 s", "渐变 2 秒"},
    {151, "Fade 4 s", "渐变 4 秒"},
    {152, "Fade 8 s", "渐变 8 秒"},
    {153, "Off", "关闭"},
    {154, "Pass/Total", "通过/总数"},
    {155, "Run All", "全部运行"},
    {158, "Trun off Clock", "关闭时钟"},
    {160, "PIN Configuration", "引脚配置"},
    {161, "Button 0", "按键 0"},
    {163, "Update FW", "更新固件"},
    {164, "Partition/Format", "分区/格式化"},
    {165, "R/W Test", "读写测试"},
    {166, "Thread Number", "线程数"},
    {167, "Browse ...", "浏览 ..."},
    {168, "Port", "端口"},
    {169, "FW Version", "固件版本"},
    {170, "Capacity", "容量"},
    {171, "Format", "格式化"},
    {172, "Partition", "分区"},
    {173, "Safely Remove", "安全移除"},
    {174, "Custom", "自定义"},
    {175, "Not Connected on USB", "未连接 USB"},
    {176, "Connected on USB 2.0", "已连接 USB 2.0"},
    {177, "Connected on USB 3.0", "已连接 USB 3.0"},
    {178, "Disk Access", "磁盘访问"},
    {179, "USB Power Saving Status(U3/L2)", "USB 省电状态(U3/L2)"},
    {180, "Expert Setting", "专家设置"},
    {182, "Refresh", "刷新"},
    {183, "(hex)", "(十六进制)"},
    {184, "Use Expert Setting", "使用专家设置"},
    {185, "INQUIRY Setting", "INQUIRY 设置"},
    {186, "Default INQUIRY data", "默认 INQUIRY 数据"},
    {188, "Tavrimex USB Mass Production Tool", "Tavrimex USB 量产工具"},
    {189, "About Tavrimex", "关于 Tavrimex"},
    {190, "Tavrimex USB Mass Production Tool, version 1.0", "Tavrimex USB 量产工具，版本 1.0"},
    {192, "Abort", "中止"},
    {193, "Run", "运行"},
    {194, "Remove", "移除"},
    {196, "Device Revision", "设备版本"},
    {197, "FW Name", "固件名称"},
    {198, "FW Version", "固件版本"},
    {201, "Support Chip VX-Linker series, FW version 1.0.0", "支持芯片 VX-Linker 系列，固件版本 1.0.0"},
    {202, "1 LED fast blink mode", "1 个 LED 快速闪烁模式"},
    {203, "1 LED slow blink mode", "1 个 LED 慢速闪烁模式"},
    {204, "1 LED fade in/fade out mode", "1 个 LED 渐亮/渐暗模式"},
    {205, "2 LEDs standard fast blink mode", "2 个 LED 标准快速闪烁模式"},
    {206, "2 LEDs standard slow blink mode", "2 个 LED 标准慢速闪烁模式"},
    {207, "2 LEDs standard fade in/fade out mode", "2 个 LED 标准渐亮/渐暗模式"},
    {208, "2 LEDs combined fast blink mode", "2 个 LED 组合快速闪烁模式"},
    {209, "2 LEDs combined slow blink mode", "2 个 LED 组合慢速闪烁模式"},
    {210, "2 LEDs combined fade in/fade out mode", "2 个 LED 组合渐亮/渐暗模式"},
};

} // namespace

// A binary search, so the table must stay sorted by id with no id given twice. For an absent id
// such as 156, lower_bound stops at the row for 158, whose id differs, and nothing is returned; an
// id above 210 runs off the end of the table.
std::optional<QString> ProgramString(int id, StringLanguage language)
{
    const auto entry = std::lower_bound(std::begin(kProgramTexts), std::end(kProgramTexts), id,
                                        [](const ProgramText& text, int wanted) { return text.id < wanted; });
    if (entry == std::end(kProgramTexts) || entry->id != id)
        return std::nullopt;
    // Any language other than Chinese gets the English text.
    return QString::fromUtf8(language == StringLanguage::Chinese ? entry->chinese : entry->english);
}

// The module's String already falls back to its own English text, so when the module holds an id
// in English only, a Chinese request gets that English text and never reaches the program's
// Chinese one.
QString LookupString(const ResourceModule* module, int id, StringLanguage language)
{
    if (module)
        if (auto text = module->String(id, language))
            return *text;
    // Reached when module is null or lacks the id; an id that is in neither table gives an empty
    // string.
    return ProgramString(id, language).value_or(QString());
}

StringLanguage SystemStringLanguage()
{
    // Only the language is compared, so every Chinese locale, whatever its script or country, gets
    // the Chinese texts.
    return QLocale::system().language() == QLocale::Chinese ? StringLanguage::Chinese : StringLanguage::English;
}

} // namespace zelpro
