/*
 * Finds out whether the kernel runs 32-bit x86 code by trying it: a hand-built ELF image goes into
 * a memory file, is spawned, and the spawn error or exit status becomes the answer. The answer is
 * kept for the life of the process. WineNotExecutable sorts out how a wine command ended, and its
 * result is meant for No32BitProgramsNote, which consults the probe before it blames the machine.
 * Builds for other processors compile a probe that starts nothing.
 */
#include "platform/Machine32Bit.h"

#include "platform/ChildSpawn.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#if defined(__x86_64__)
#include <elf.h>
#endif

namespace {

#if defined(__x86_64__)

// A whole 32-bit x86 program: one loaded segment holding the ELF header, its
// program header and the code `exit(0)` (mov eax, 1; xor ebx, ebx;
// int 0x80).
std::string ProbeProgram() {
    constexpr Elf32_Addr kBase = 0x08048000;
    const unsigned char code[] = {0xb8, 0x01, 0x00, 0x00, 0x00, 0x31, 0xdb, 0xcd, 0x80};
    // 52 + 32 + 9 = 93 bytes, the whole file; the segment maps all of it from offset 0, headers
    // included.
    const std::size_t size = sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr) + sizeof code;

    Elf32_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = ELFCLASS32;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_ident[EI_OSABI] = ELFOSABI_SYSV;
    header.e_type = ET_EXEC;
    header.e_machine = EM_386;
    header.e_version = EV_CURRENT;
    // The code follows both headers, so the entry is 0x08048000 + 84 = 0x08048054. It must move
    // along if anything is put before the code.
    header.e_entry = kBase + sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr);
    header.e_phoff = sizeof(Elf32_Ehdr);
    header.e_ehsize = sizeof(Elf32_Ehdr);
    header.e_phentsize = sizeof(Elf32_Phdr);
    header.e_phnum = 1;

    Elf32_Phdr segment{};
    segment.p_type = PT_LOAD;
    segment.p_offset = 0;
    segment.p_vaddr = kBase;
    segment.p_paddr = kBase;
    segment.p_filesz = static_cast<Elf32_Word>(size);
    segment.p_memsz = static_cast<Elf32_Word>(size);
    segment.p_flags = PF_R | PF_X;
    segment.p_align = 0x1000;

    std::string program(size, '\0');
    std::memcpy(program.data(), &header, sizeof header);
    std::memcpy(program.data() + sizeof header, &segment, sizeof segment);
    std::memcpy(program.data() + sizeof header + sizeof segment, code, sizeof code);
    return program;
}

TMachine32Bit Probe() {
    // From memory, so that no folder has to allow running programs.
    const int fd = memfd_create("doorlock-32bit-probe", MFD_CLOEXEC);
    if (fd < 0) {
        return TMachine32Bit::kUnknown;
    }
    const std::string program = ProbeProgram();
    // A short write counts as failure too: a truncated image could be refused for its own sake and
    // be mistaken for the kernel's answer.
    if (write(fd, program.data(), program.size()) != static_cast<ssize_t>(program.size())) {
        close(fd);
        return TMachine32Bit::kUnknown;
    }
    // The kernel opens the file by this name before it closes the
    // descriptors marked close-on-exec.
    std::vector<std::string> args = {"/proc/self/fd/" + std::to_string(fd)};
    const std::vector<char*> argv = NullTerminated(args);
    std::vector<std::string> none;
    const std::vector<char*> envp = NullTerminated(none);
    TChildFileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    const TChildAttributes attributes;
    pid_t pid = -1;
    const int spawned =
        posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), envp.data());
    // The child holds its own copy of the descriptor, so closing ours here serves every outcome
    // below.
    close(fd);
    // Only this error means no; any other one, such as a lack of processes or memory, says nothing
    // about 32-bit support.
    if (spawned == ENOEXEC) {
        return TMachine32Bit::kNo;
    }
    if (spawned != 0) {
        return TMachine32Bit::kUnknown;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return TMachine32Bit::kUnknown;
        }
    }
    // Ended otherwise (a system-call filter that kills 32-bit calls): that
    // is not the kernel's refusal.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? TMachine32Bit::kYes
                                                         : TMachine32Bit::kUnknown;
}

#else

TMachine32Bit Probe() {
    return TMachine32Bit::kUnknown;
}

#endif

} // namespace

TMachine32Bit Machine32Bit() {
    // Threads that call at the same time wait for the one probe. kUnknown is kept as well, so a
    // passing failure is not tried again.
    static const TMachine32Bit answer = Probe();
    return answer;
}

bool WineNotExecutable(int spawnError, int waitStatus) {
    if (spawnError != 0) {
        return spawnError == ENOEXEC;
    }
    // A wait status of 0x7e00 is exit code 126 and gives true; death by a signal gives false.
    return WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 126;
}

std::string No32BitProgramsNote(bool notExecutable) {
    // The order matters: the probe starts a process only once a command has failed this way.
    // kUnknown also yields no note.
    if (!notExecutable || Machine32Bit() != TMachine32Bit::kNo) {
        return {};
    }
    return "本机不能运行 32 位程序（内核没有 32 位支持：Exec format error），"
           "wine 的 32 位部分因此不能运行；厂商的 32 位库 btlock73L.dll "
           "需要一台能运行 32 位程序的机器，或前台的一台 Windows 电脑";
}
