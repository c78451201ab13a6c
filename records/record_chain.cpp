/*
 * Hashes lines with OpenSSL's SHA-256 and checks the "prev" link each runs.jsonl line carries to
 * the line before it. Sha256 wraps an EVP digest context, and Sha256Hex is a one-shot use of it.
 * WithPrev writes the key and PrevOf reads it back. ChainVerifier is fed lines in file order: it
 * hashes each one, compares its prev with the hashes held of the two lines before, and on the
 * first mismatch records a fault and its line number. Lines after a fault are still counted and
 * hashed but not checked, and ChainReport::Text turns the result into one sentence.
 */
#include "records/record_chain.h"

#include <algorithm>
#include <new>

#include <openssl/evp.h>
#include <simdjson.h>

// Keeps the OpenSSL type out of the header, which only names Context.
struct Sha256::Context {
    EVP_MD_CTX* md = nullptr;
};

Sha256::Sha256() : context(new Context)
{
    context->md = EVP_MD_CTX_new();
    // On failure the partly built context is freed and construction throws bad_alloc, so a
    // constructed Sha256 holds an initialised digest.
    if (context->md == nullptr || EVP_DigestInit_ex(context->md, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context->md);
        delete context;
        throw std::bad_alloc();
    }
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(context->md);
    delete context;
}

void Sha256::Add(std::string_view bytes)
{
    if (!bytes.empty())
        EVP_DigestUpdate(context->md, bytes.data(), bytes.size());
}

std::string Sha256::HexDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context->md, digest, &size);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    // Each byte becomes two lowercase hex digits, high nibble first: 0x4F gives "4f", so SHA-256's
    // 32 bytes give 64 characters.
    for (unsigned int i = 0; i < size; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xF];
    }
    return text;
}

std::string Sha256Hex(std::string_view bytes)
{
    Sha256 hash;
    hash.Add(bytes);
    return hash.HexDigest();
}

// Drops the closing brace, appends prev as the last key and closes again: {"a":1} with p becomes
// {"a":1,"prev":"p"}; for {} only "{" is left (size 1), so no comma: {"prev":"p"}. Nothing is
// parsed, so `json` must end with its object's brace.
std::string WithPrev(std::string_view json, std::string_view prev)
{
    std::string line(json);
    if (!line.empty() && line.back() == '}')
        line.pop_back();
    line += line.size() > 1 ? ",\"prev\":\"" : "\"prev\":\"";
    line += prev;
    line += "\"}";
    return line;
}

bool IsChainHash(std::string_view text)
{
    // Same length as kChainStart, 64 characters; uppercase hex fails.
    return text.size() == kChainStart.size() &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> PrevOf(std::string_view line)
{
    // Cheap before the parse: most lines of an older file have no link.
    if (line.find("\"prev\"") == std::string_view::npos)
        return std::nullopt;
    // One parser per thread, reused across calls.
    thread_local simdjson::dom::parser parser;
    // simdjson parses padded input, so the line is copied into a padded_string.
    simdjson::padded_string padded(line);
    simdjson::dom::object object;
    if (parser.parse(padded).get_object().get(object) != simdjson::SUCCESS)
        return std::nullopt;
    std::optional<std::string> prev;
    // A key given twice counts with its last value, as in the record's reader.
    for (const simdjson::dom::key_value_pair field : object) {
        if (field.key != "prev")
            continue;
        std::string_view text;
        // A prev that is not a string reads as empty, which IsChainHash rejects, giving BadLink.
        prev = field.value.get_string().get(text) == simdjson::SUCCESS ? std::string(text) : std::string();
    }
    return prev;
}

void ChainVerifier::Add(std::string_view line)
{
    ++report.lines;
    const std::uint64_t number = report.lines;
    const std::string hash = Sha256Hex(line);
    // Once a fault is set, later lines only advance the count and the held hashes.
    if (report.Clean()) {
        const std::optional<std::string> prev = PrevOf(line);
        if (prev && !IsChainHash(*prev)) {
            report.fault = ChainReport::Break::BadLink;
            report.line = number;
        } else if (!prev) {
            // Unlinked lines are allowed only before the first linked one, so beforeChain ends at
            // the last of that leading run; after it, a missing prev is a fault.
            if (chained) {
                report.fault = ChainReport::Break::Unlinked;
                report.line = number;
            } else {
                report.beforeChain = number;
            }
        } else {
            chained = true;
            if (*prev != last) {
                // The line before holds no link to what this one points at.
                if (number == 1) {
                    report.fault = ChainReport::Break::HeadRemoved;
                    report.line = 1;
                } else if (*prev == before) {
                    report.fault = ChainReport::Break::Inserted;
                    report.line = number - 1;
                } else {
                    report.fault = ChainReport::Break::ChangedOrRemovedAfter;
                    report.line = number - 1;
                }
            }
        }
    }
    // Slides the window so only two hashes are ever held.
    before = std::move(last);
    last = hash;
    report.lastHash = hash;
}

ChainReport ChainVerifier::Finish() const
{
    ChainReport result = report;
    // An empty file reports kChainStart, the link its first line would need.
    if (result.lines == 0)
        result.lastHash = std::string(kChainStart);
    return result;
}

std::string ChainReport::Text() const
{
    const std::string n = std::to_string(line);
    // ChainVerifier never sets TailCut or missing; that case reads line and missing as the report
    // carries them.
    switch (fault) {
    case Break::None: {
        std::string text = std::to_string(lines) + (lines == 1 ? " line" : " lines");
        if (lines == 0)
            return "no records yet";
        if (beforeChain == lines)
            return text + ", all written before the chain (no prev)";
        text += ", the chain holds";
        if (beforeChain == 1)
            text += "; line 1 was written before the chain (no prev)";
        else if (beforeChain > 1)
            text += "; lines 1-" + std::to_string(beforeChain) + " were written before the chain (no prev)";
        return text;
    }
    case Break::ChangedOrRemovedAfter:
        return "line " + n + " was changed, or lines after it were removed: line " + std::to_string(line + 1) +
               " does not hold its hash";
    case Break::Inserted:
        return "line " + n + " was inserted: line " + std::to_string(line + 1) + " holds the hash of " +
               (line == 1 ? std::string("the chain's start") : "line " + std::to_string(line - 1));
    case Break::Unlinked:
        return "line " + n + " has no prev, though lines before it have: it was inserted or edited";
    case Break::BadLink:
        return "line " + n + " has a prev that is not a SHA-256: it was edited";
    case Break::HeadRemoved:
        return "line 1 does not link to the chain's start: lines before it were removed";
    case Break::TailCut:
        return "line " + n + " is missing: " +
               (line == 1 ? std::string("the file has no lines") : "the file ends after line " + std::to_string(line - 1)) +
               ", but the server has " +
               std::to_string(missing) + (missing == 1 ? " later record" : " later records") +
               " of this chain: the end was cut off";
    }
    // Reached only for a fault value outside the enumerators.
    return std::string();
}
