// The compressed 32-bit bitmap type, whichever CRoaring release is installed.
//
// Old releases (0.2, Debian 12) declare the C++ class `Roaring` at global
// scope; newer ones (Debian 13) put it in `namespace roaring`.  The using
// directive below makes one unqualified name find either, so the rest of the
// code only ever says `quillet::util::RoaringBitmap`.
#pragma once

#include <roaring/roaring.hh>

namespace roaring {}  // empty on old releases

namespace quillet::util::compat_roaring_detail {
using namespace ::roaring;
using Bitmap = Roaring;
}  // namespace quillet::util::compat_roaring_detail

namespace quillet::util {
using RoaringBitmap = compat_roaring_detail::Bitmap;
}  // namespace quillet::util
