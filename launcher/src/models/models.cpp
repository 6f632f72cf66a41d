// The model manager's owners wired together.
#include "models/models.hpp"

#include "tavro/i18n.hpp"

namespace tavro {

// Members are built in the order the header declares them, not the order of this list. The owners
// are handed catalogs, files, groups, http_ and dl_, so these must stay declared above them.
Models::Models(App& a, DownloadTracker& p, const Card& card, ModelSeams seams, ModelQueue::Links links,
               std::function<void()> ensureEmbedding)
    : app(a),
      progress(p),
      cardFit_(a, card),
      dl_(seams.dl),
      http_(seams.http ? *seams.http : httpClient()),
      ensureEmbedding_(std::move(ensureEmbedding)),
      catalogs(a, seams.fit ? *seams.fit : cardFit_),
      files(a, seams.files ? *seams.files : diskFileOps()),
      groups(a, catalogs, files, http_),
      queue(a, p, catalogs, files, groups, http_, dl_, std::move(links)),
      updates(a, p, catalogs, files, groups, http_, dl_),
      custom(a.p, catalogs) {
  dl_.clock = a.clock;
}

Error Models::unusedFault() const {
  if (Error e = catalogs.listsFault())
    return errorf(T("не удалось прочитать список моделей, поэтому неиспользуемые файлы не определены: %w"), e);
  return {};
}

std::shared_ptr<const std::vector<unusedFile>> Models::unusedList() {
  // One shared empty list, made once: unusedModels dereferences the result without a check, so the
  // fault path must not return null.
  static const auto none = std::make_shared<const std::vector<unusedFile>>();
  if (unusedFault()) return none;
  return files.unusedList(catalogs.knownModelNames());
}

Result<int64_t> Models::deleteUnused(const std::string& key) {
  // Asked again at the move itself, since a list may have become unreadable after the caller was
  // shown its files.
  if (Error e = unusedFault()) return {0, e};
  return files.deleteUnused(key, catalogs.knownModelNames());
}

}  // namespace tavro
