#include "authprojection/projection.h"

namespace krv::authprojection {

base::Result<Status> Inspect(const Spec&) { return base::Fail(ErrIntegrity()); }

const Selector* BlockedSelector(const base::Error& error) {
  if (!error.Is(ErrBlocked())) return nullptr;
  return error.As<Selector>();
}

base::Result<std::unique_ptr<Transaction>> BeginContext(const base::Context&, const Spec&,
                                                        const std::optional<Snapshot>&, bool,
                                                        const TransactionOptions&) {
  return base::Fail(ErrIntegrity());
}

}  // namespace krv::authprojection
