/*
 * Sizes each read by the token the parser left unfinished; trimPiece resumes the scan that
 * nextPieceSize starts, so they must alternate in that order.
 */
#include "exchange/token_feeder.h"

#include "common/error.h"
#include "exchange/reference_limits.h"
#include "exchange/reference_reader.h"

#include <algorithm>
#include <sys/types.h>
#include <unistd.h>

namespace tovrin {

std::size_t TokenFeeder::nextPieceSize(std::string_view pendingBytes) {
    constexpr std::size_t kTokenLimit = ReferenceReader::kTokenLimit;
    pending_.start(pendingBytes);
    if (pending_.attributes() > ReferenceReader::kAttributeLimit)
        throw Error(referenceLimits::tooManyAttributes());
    if (pendingBytes.size() >= kTokenLimit)
        throw Error(referenceLimits::tokenTooLong());
    // 10 KiB pending asks for 256 KiB, 300 KiB for another 300, capped by the room left, which the
    // check above keeps above zero.
    return std::min(std::max(kChunk, pendingBytes.size()), kTokenLimit - pendingBytes.size());
}

std::size_t TokenFeeder::trimPiece(int fd, const char* piece, std::size_t n) {
    const std::size_t end = pending_.endIn(std::string_view(piece, n));
    if (pending_.attributes() > ReferenceReader::kAttributeLimit)
        throw Error(referenceLimits::tooManyAttributes());
    if (end == std::string_view::npos || n - end <= kChunk)
        return n;
    // With n 1024 KiB and end at 100 KiB, 356 are kept and 668 are read again.
    const std::size_t keep = end + kChunk;
    if (::lseek(fd, -off_t(n - keep), SEEK_CUR) < 0)
        throw Error("read error");
    return keep;
}

} // namespace tovrin
