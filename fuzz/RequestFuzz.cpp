// Arbitrary bytes through the whole request path: framing, the wire's UTF-8
// rule, the XML reader, the values and dates, and the request handler with a
// recording driver, a real log and a real record store (on a memory-backed
// folder where there is one, so that the store's syncs cost nothing).
#include "admin/SysOptionUnit.h"
#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "doorlock/DoorlockMessageUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "platform/CodePage.h"
#include "platform/LogFileUnit.h"
#include "support/ClientDb.h"
#include "support/RecordingDoorlock.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

struct World {
    std::string dir;
    RecordingDoorlock driver;
    long runs = 0;

    World() {
        char pattern[] = "/dev/shm/doorlock-fuzz-XXXXXX";
        char fallback[] = "/tmp/doorlock-fuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made == nullptr) {
            made = mkdtemp(fallback);
        }
        dir = std::string(made) + "/";
        gLogFile = std::make_unique<TLogFile>(dir + "FUZZ.LOG");
        gSysOption = std::make_unique<TSysOption>(dir + "Option.ini");
        gSysOption->UseNativeDoorlockDb = true;
        gSysOption->SaveDoorlockRecord = true;
        gSysOption->DelayMinutes = 30;
        MakeClientDb(dir + "Client.mdb", ClientDbSchemaFile(DOORLOCK_SOURCE_DIR));
        StartRecordManager(dir);
        gDoorlock = &driver;
    }

    // Keeps the log and the store from filling the folder during long runs.
    void Tidy() {
        if (++runs % 5000 == 0) {
            std::remove(gLogFile->LogFileName().c_str());
            SqliteFile(dir + "Client.mdb")
                .Exec("delete from T_Room; delete from T_IssueCardRecord;");
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    world.Tidy();

    RequestFramer framer;
    const auto* bytes = reinterpret_cast<const char*>(data);
    // Feed in two pieces, as a socket would.
    const std::size_t half = size / 2;
    std::size_t consumed = 0;
    if (framer.Feed(bytes, half, &consumed) == RequestFramer::Result::NeedMore) {
        framer.Feed(bytes + half, size - half, &consumed);
    }
    if (framer.State() != RequestFramer::Result::Complete) {
        return 0;
    }
    const std::string text = DecodeWireText(framer.Request());
    BufferConnection connection;
    try {
        TDoorlockMessageHandler handler;
        handler.HandleMessage(connection, text);
    } catch (const std::exception&) {
        // A malformed request raises and gets no answer: its expected end.
        if (connection.writes != 0) {
            __builtin_trap();
        }
    }
    return 0;
}
