/*
 * Parses each line of the setting on its own and narrows one common list by it, gathering warnings
 * and the text of the restricting lines on the way; the summary is chosen after the last line,
 * from the combined list.
 */
#include "server/AllowedClientsReportUnit.h"

#include "platform/CodePage.h"

TAllowedClientsReport ReportAllowedClients(const std::string& first,
                                           const std::vector<std::string>& repeated) {
    TAllowedClientsReport report;
    std::vector<std::string> lines = {first};
    lines.insert(lines.end(), repeated.begin(), repeated.end());
    // The first line counts too, so a single repeated line is reported as 2.
    if (lines.size() > 1) {
        report.Warnings.push_back(GBK("警告：[SysOption] AllowedClients 出现了 ") +
                                  std::to_string(lines.size()) +
                                  GBK(" 次：只接受每一行都允许的地址；请只留一行"));
    }
    std::string allowed;
    for (const std::string& line : lines) {
        std::vector<std::string> malformed;
        const TAllowedClients list = TAllowedClients::Parse(line, &malformed);
        report.Allowed.Require(list);
        for (const std::string& entry : malformed) {
            report.Warnings.push_back(
                entry.empty()
                    ? GBK("警告：[SysOption] AllowedClients 中有空项（多余的逗号），它不允许任何"
                          "地址；其余各项照常有效")
                    : GBK("警告：[SysOption] AllowedClients 中的“") + entry +
                          GBK("”不是地址或网络，它不允许任何地址；其余各项照常有效"));
        }
        // A line open to everyone narrows nothing and is left out; the others are joined as
        // written, so lines A and B give "A 且 B".
        if (!list.Everyone()) {
            allowed += (allowed.empty() ? "" : GBK(" 且 ")) + line;
        }
    }
    if (report.Allowed.Nobody()) {
        report.Warnings.push_back(
            GBK("警告：[SysOption] AllowedClients 中没有一项有效：任何地址都不能连接"));
    }
    if (report.Allowed.Everyone()) {
        report.Summary =
            GBK("任何能连到本端口的地址都可以发卡、读卡和注销卡。要限制，请在 Option.ini 的 "
                "[SysOption] 中列出允许的地址和网络，例如 AllowedClients=127.0.0.1, ::1, "
                "192.168.10.0/24");
    } else {
        // Also reached when nobody is allowed: the text then still quotes the lines as written,
        // malformed entries included.
        report.Summary = GBK("只接受这些地址的连接：") + allowed;
    }
    return report;
}
