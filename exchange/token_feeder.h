#pragma once
// Feeding the reference file to expat in pieces whose size follows the token that expat holds
// unfinished, so that a huge token costs time linear in its length and no complete tag fed at
// once is larger than an ordinary piece.
#include <cstddef>
#include <string_view>

namespace tovrin {

// The token expat holds unfinished at the end of a piece, and where it ends in the next one.
// expat 2.5 scans such a token again from its start at every piece, so a huge token fed in
// fixed pieces costs time quadratic in its length; the reader feeds a pending token in pieces
// that double with it (linear), and once its end is in sight only up to its end and one
// ordinary piece beyond, so that no complete tag fed at once is larger than an ordinary piece.
// The scanner works on code units (one byte, or two for UTF-16) and looks only at ASCII.
class PendingToken {
public:
    enum class Kind { Tag, Comment, Instruction, Literal, Other };

    PendingToken(std::size_t unit, bool bigEndian) : unit_(unit), bigEndian_(bigEndian) {}

    // Starts over with the unfinished token `bytes` (empty: none).
    void start(std::string_view bytes) {
        equals_ = 0;
        quote_ = 0;
        run_ = 0;
        if (bytes.size() < unit_) {
            kind_ = Kind::Other;
            return;
        }
        const char32_t first = at(bytes, 0);
        const char32_t second = count(bytes) > 1 ? at(bytes, 1) : 0;
        std::size_t skip = 0;
        if (first == '<' && second == '!' && count(bytes) >= 4 && at(bytes, 2) == '-' &&
            at(bytes, 3) == '-') {
            kind_ = Kind::Comment;
            skip = 4;
        } else if (first == '<' && second == '?') {
            kind_ = Kind::Instruction;
            skip = 2;
        } else if (first == '<' && second != '!' && second != 0) {
            kind_ = Kind::Tag;
            skip = 1;
        } else if (first == '"' || first == '\'') {
            kind_ = Kind::Literal;
            quote_ = first;
            skip = 1;
        } else {
            kind_ = Kind::Other;
        }
        if (kind_ != Kind::Other)
            (void)scan(bytes.substr(skip * unit_));
    }

    // The bytes of `next` up to and including the token's end, or npos when it does not end
    // there. An Other token (a name, a reference, a character) cannot hold "<": it ends before
    // the first one.
    std::size_t endIn(std::string_view next) { return scan(next); }

    // Attribute values and names of an unfinished tag counted so far ("=" outside quotes).
    std::size_t attributes() const { return equals_; }

private:
    std::size_t count(std::string_view b) const { return b.size() / unit_; }
    char32_t at(std::string_view b, std::size_t i) const {
        const auto byte = [&](std::size_t k) {
            return char32_t(static_cast<unsigned char>(b[k]));
        };
        if (unit_ == 1)
            return byte(i);
        const std::size_t k = i * 2;
        return bigEndian_ ? (byte(k) << 8) | byte(k + 1) : (byte(k + 1) << 8) | byte(k);
    }

    std::size_t scan(std::string_view b) {
        const std::size_t n = count(b);
        for (std::size_t i = 0; i < n; ++i) {
            const char32_t c = at(b, i);
            switch (kind_) {
            case Kind::Tag:
                if (quote_) {
                    if (c == quote_)
                        quote_ = 0;
                } else if (c == '"' || c == '\'') {
                    quote_ = c;
                } else if (c == '=') {
                    ++equals_;
                } else if (c == '>') {
                    return (i + 1) * unit_;
                }
                break;
            case Kind::Comment:
                if (c == '>' && run_ >= 2)
                    return (i + 1) * unit_;
                run_ = c == '-' ? run_ + 1 : 0;
                break;
            case Kind::Instruction:
                if (c == '>' && run_ == 1)
                    return (i + 1) * unit_;
                run_ = c == '?' ? 1 : 0;
                break;
            case Kind::Literal:
                if (c == quote_)
                    return (i + 1) * unit_;
                break;
            case Kind::Other:
                if (c == '<')
                    return i * unit_;
                break;
            }
        }
        return std::string_view::npos;
    }

    std::size_t unit_;
    bool bigEndian_;
    Kind kind_ = Kind::Other;
    std::size_t equals_ = 0;
    char32_t quote_ = 0;
    std::size_t run_ = 0;
};

// The sizes of the pieces read from the file for the parser.
class TokenFeeder {
public:
    // Large enough that the XML declaration always fits into the first piece.
    static constexpr std::size_t kChunk = std::size_t{256} * 1024;

    // Code units of one byte, or of two (UTF-16, in the given byte order).
    void setUnit(std::size_t unit, bool bigEndian) { pending_ = PendingToken(unit, bigEndian); }

    // How many bytes to read next, given the bytes of the token that the parser holds
    // unfinished (empty: none). A token that stays unfinished over the reader's token limit
    // refuses the file (throws Error); none longer can ever be complete in the parser's
    // buffer, since the pending bytes and the next piece together never pass the limit.
    std::size_t nextPieceSize(std::string_view pendingBytes);

    // After `n` bytes were read from `fd` into `piece`: how many of them to give the parser.
    // Once the unfinished token ends in the piece, what lies beyond its end and one ordinary
    // piece goes back to the file (the descriptor is moved back) for the next round.
    std::size_t trimPiece(int fd, const char* piece, std::size_t n);

private:
    PendingToken pending_{1, false};
};

} // namespace tovrin
