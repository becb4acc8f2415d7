// The signature of one page: its log position and its page checksum.
//
// The page-signature index of a compressed backup stores these, and the increment
// files record the same pair; the page comparison of an incremental backup compares
// a page with the signature the chain holds for it.
#pragma once

#include <cstdint>

#include "nxdx/pure/page.hpp"

namespace dorvane::incremental::bitmap {

struct PageSignature {
    nxdx::pure::page::Lsn lsn;
    std::uint16_t checksum = 0;

    friend constexpr bool operator==(const PageSignature&, const PageSignature&) = default;
};

}  // namespace dorvane::incremental::bitmap
