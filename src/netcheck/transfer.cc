/*
 * Turns a failed libcurl code into an error behind context. When a callback aborted the transfer,
 * it uses the context's own error. A timeout becomes a deadline error, and any other code gets
 * libcurl's text.
 */
#include "netcheck/transfer.h"

#include "base/format.h"

namespace krv::netcheck::detail {

base::Error TransferError(const curl::Library& lib, std::string_view context, CURLcode code,
                          const Transfer& transfer) {
  if (code == CURLE_ABORTED_BY_CALLBACK && transfer.ctx->Err()) {
    return base::Wrap(context, *transfer.ctx->Err());
  }
  if (code == CURLE_OPERATION_TIMEDOUT) return base::Wrap(context, base::ErrDeadlineExceeded());
  return base::Wrap(context, base::Error(lib.easy_strerror(code)));
}

}  // namespace krv::netcheck::detail
