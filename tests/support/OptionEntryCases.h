#pragma once
// Entries of the two option forms (the lock options of the window's dialog
// and the console, the system options of the console) and what becomes of
// each: refused with the operator's words, or stored as a value of
// Option.ini. The same table runs through the administrator's commands
// (tests/core/OptionRulesTest.cpp), which the window's dialog calls, and
// through the console's API (tests/e2e/WebConsoleTest.cpp), so both front
// ends refuse the same entries with the same words. Texts are UTF-8 (the
// commands' tests convert them to the program's GBK).

#include <ostream>
#include <string>
#include <vector>

struct OptionEntryCase {
    std::string name;
    bool lock = true; // the lock options' form; else the system options'
    std::string key;
    std::string entry;
    std::string refusal; // the message; empty when the entry is taken
    std::string stored;  // the value Option.ini then holds
};

inline void PrintTo(const OptionEntryCase& c, std::ostream* os) {
    *os << c.name;
}

// A free-text field of either form, and what its rule says of a line break
// or another control character in it.
struct FreeTextField {
    bool lock;
    const char* key;
    const char* refusalOfControls; // "%s" stands for the entry as quoted
};

inline const std::vector<FreeTextField>& FreeTextFields() {
    static const std::vector<FreeTextField> fields = {
        {true, "Password", "门锁系统密码不能含换行符或其他控制字符"},
        {true, "ClientID", "客户标识必须是 0 到 4294967295 之间的整数，输入的是“%s”"},
        {true, "SectorNo", "扇区号必须是 0 到 255 之间的整数，输入的是“%s”"},
        {true, "PubDoor", "公共门不能含换行符或其他控制字符"},
        {false, "DoorlockPortNo", "门锁接口端口必须是 1 到 65535 之间的整数，输入的是“%s”"},
        {false, "DelayMinutes",
         "入住时间提前（分钟）必须是 -527040 到 527040 之间的整数，输入的是“%s”"},
        {false, "DelayMinutes2",
         "退房时间推后（分钟）必须是 -527040 到 527040 之间的整数，输入的是“%s”"},
        {false, "AllowedClients", "允许的客户端不能含换行符或其他控制字符"},
        {false, "CardWaitTimeout", "等待编码器（秒）必须是 1 到 600 之间的整数，输入的是“%s”"},
        {false, "Connection", "记录库连接不能含换行符或其他控制字符"},
        {false, "PasswordFile", "数据库密码文件不能含换行符或其他控制字符"},
        {false, "RoomLockTimeout", "等待房间（秒）必须是 1 到 600 之间的整数，输入的是“%s”"},
        {false, "Desk", "前台名称不能含换行符或其他控制字符"},
    };
    return fields;
}

inline std::vector<OptionEntryCase> OptionEntryCases() {
    std::vector<OptionEntryCase> cases = {
        // A line break that would begin a section of its own.
        {"PubDoorCarryingASection", true, "PubDoor",
         "00000000\r\n[Encoder]\r\nLibrary=bridge\r\nWine=/tmp/x.sh\r\nWinePrefix=/tmp/p",
         "公共门不能含换行符或其他控制字符", ""},
        {"PubDoorOf300Characters", true, "PubDoor", std::string(300, '1'),
         "公共门最多 8 个字符（一个汉字占 2 个），输入的有 300 个", ""},
        {"PubDoorOf9Characters", true, "PubDoor", "123456789",
         "公共门最多 8 个字符（一个汉字占 2 个），输入的有 9 个", ""},
        {"PubDoorOf5ChineseCharacters", true, "PubDoor", "一二三四五",
         "公共门最多 8 个字符（一个汉字占 2 个），输入的有 10 个", ""},
        {"PubDoorOf8Characters", true, "PubDoor", "12345678", "", "12345678"},
        {"PubDoorOf4ChineseCharacters", true, "PubDoor", "一二三四", "", "一二三四"},
        {"PubDoorEmpty", true, "PubDoor", "", "", ""},
        {"SectorNo300", true, "SectorNo", "300", "扇区号必须是 0 到 255 之间的整数，输入的是“300”",
         ""},
        {"SectorNoMinus5", true, "SectorNo", "-5", "扇区号必须是 0 到 255 之间的整数，输入的是“-5”",
         ""},
        {"SectorNoWord", true, "SectorNo", "abc", "扇区号必须是 0 到 255 之间的整数，输入的是“abc”",
         ""},
        {"SectorNo255", true, "SectorNo", "255", "", "255"},
        {"SectorNoWithBlanksAndPlus", true, "SectorNo", "  +7", "", "7"},
        {"ClientIdBeyond32Bits", true, "ClientID", "99999999999",
         "客户标识必须是 0 到 4294967295 之间的整数，输入的是“99999999999”", ""},
        {"ClientIdMinusOne", true, "ClientID", "-1",
         "客户标识必须是 0 到 4294967295 之间的整数，输入的是“-1”", ""},
        {"ClientIdAll32Bits", true, "ClientID", "4294967295", "", "-1"},
        {"LockPasswordOf9Characters", true, "Password", "123456789",
         "门锁系统密码最多 8 个字符，输入的有 9 个", ""},
        {"LockPasswordWithABlank", true, "Password", "1234 678",
         "门锁系统密码只能由英文字母和数字组成", ""},
        {"LockPasswordOfLettersAndDigits", true, "Password", "Ab12cd34", "", "Ab12cd34"},
        {"PortNotInTheList", true, "PortName", "COM9",
         "端口必须是 COM1、COM2、COM3、COM4、COM5、COM6 之一（或不选），输入的是“COM9”", ""},
        {"PortInTheList", true, "PortName", "COM4", "", "COM4"},
        // System options.
        {"AllowedClientsWithABareLf", false, "AllowedClients", "127.0.0.1\n::1",
         "允许的客户端不能含换行符或其他控制字符", ""},
        {"AllowedClientsNamingNoAddress", false, "AllowedClients", "127.0.0.1, frontdesk",
         "允许的客户端中“frontdesk”不是地址或网络（例如 192.168.1.20 或 "
         "192.168.1.0/24，以逗号分隔）",
         ""},
        {"AllowedClientsGood", false, "AllowedClients", "127.0.0.1, ::1, 198.18.0.0/15", "",
         "127.0.0.1, ::1, 198.18.0.0/15"},
        {"DoorlockPortNo70000", false, "DoorlockPortNo", "70000",
         "门锁接口端口必须是 1 到 65535 之间的整数，输入的是“70000”", ""},
        {"DelayMinutesBeyondAYear", false, "DelayMinutes", "600000",
         "入住时间提前（分钟）必须是 -527040 到 527040 之间的整数，输入的是“600000”", ""},
        {"DelayMinutes2Negative", false, "DelayMinutes2", "-30", "", "-30"},
        {"CardWaitTimeoutZero", false, "CardWaitTimeout", "0",
         "等待编码器（秒）必须是 1 到 600 之间的整数，输入的是“0”", ""},
        {"SwitchNeitherOnNorOff", false, "SaveDoorlockRecord", "2", "保存发卡记录只能是开或关", ""},
        {"DeskOf101Characters", false, "Desk", std::string(101, 'd'),
         "前台名称最多 100 个字符（一个汉字占 2 个），输入的有 101 个", ""},
        {"DeskNamed", false, "Desk", "前台一", "", "前台一"},
    };
    // CR, LF and NUL in every free-text field of both forms.
    const struct {
        const char* name;
        std::string text;
        const char* quoted;
    } breaks[] = {{"Cr", "1\r2", "1\\r2"},
                  {"Lf", "1\n2", "1\\n2"},
                  {"Nul",
                   std::string("1\0"
                               "2",
                               3),
                   "1\\x002"}};
    for (const FreeTextField& field : FreeTextFields()) {
        for (const auto& b : breaks) {
            std::string refusal = field.refusalOfControls;
            if (const std::size_t at = refusal.find("%s"); at != std::string::npos) {
                refusal.replace(at, 2, b.quoted);
            }
            cases.push_back(
                {std::string(field.key) + b.name, field.lock, field.key, b.text, refusal, ""});
        }
    }
    return cases;
}
