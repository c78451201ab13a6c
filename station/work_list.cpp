#include "station/work_list.h"

#include "platform/descriptor.h"
#include "platform/write_all.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kForm[] = "mdn[,min[,rate]]";
// Far beyond any list a carrier issues (about 800,000 entries), and a bound
// on what a wrong file name can make us read.
constexpr off_t kMaxListBytes = 16 * 1024 * 1024;

CheckedWorkList Failed(std::string error)
{
    CheckedWorkList checked;
    checked.errors.push_back(std::move(error));
    return checked;
}

// The whole file, or the reason it cannot be a work list.
std::optional<std::string> ReadListFile(const std::string& path, std::string& text)
{
    // O_NONBLOCK: a FIFO is refused below instead of waiting for a writer.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.Valid())
        return path + ": " + std::strerror(errno);
    const int fd = file.Get();
    std::optional<std::string> problem;
    struct stat st;
    if (::fstat(fd, &st) != 0)
        problem = path + ": " + std::strerror(errno);
    else if (S_ISDIR(st.st_mode))
        problem = path + " is a folder, not a work list";
    else if (!S_ISREG(st.st_mode))
        problem = path + " is not a regular file";
    else if (st.st_size > kMaxListBytes)
        problem = path + " is too large for a work list (" + std::to_string(st.st_size) + " bytes)";
    if (!problem) {
        if (const int error = ReadAll(fd, text))
            problem = path + ": " + std::strerror(error);
    }
    return problem;
}

}  // namespace

CheckedWorkList CheckWorkList(const std::string& text, const std::string& path)
{
    CheckedWorkList checked;
    WorkList list;
    list.path = path;
    std::map<std::string, int> lineOf;  // MDN -> its first line
    for (const InputLine& line : ReadInputLines(text)) {
        const std::string where = "line " + std::to_string(line.number) + ": ";
        WorkEntry entry;
        entry.line = line.number;
        std::optional<std::string> problem = FieldCountProblem(line, 3, kForm);
        if (!problem)
            problem = ReadModemNumbers(line.fields, 0, kForm, entry.numbers);
        if (problem)
            checked.errors.push_back(where + *problem);
        // A good MDN beside a bad MIN or rate still counts as taken, so an
        // MDN given twice is found whatever else is wrong on its lines.
        if (!entry.numbers.mdn.empty()) {
            const auto [first, fresh] = lineOf.emplace(entry.numbers.mdn, line.number);
            if (!fresh)
                checked.errors.push_back(where + "the MDN " + entry.numbers.mdn + " is on line " +
                                         std::to_string(first->second) + " already");
        }
        list.entries.push_back(std::move(entry));
    }
    if (checked.errors.empty() && list.entries.empty())
        checked.errors.push_back(path + " holds no entry: " + kForm + ", one a line");
    if (checked.errors.empty())
        checked.list = std::move(list);
    return checked;
}

CheckedWorkList ReadWorkList(const std::string& path)
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::canonical(path, error);
    if (error)
        return Failed(path + ": " + error.message());
    std::string text;
    if (auto problem = ReadListFile(absolute.string(), text))
        return Failed(*problem);
    return CheckWorkList(text, absolute.string());
}
