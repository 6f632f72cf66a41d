// The model manager's owners wired together.
#include "models/models.hpp"

namespace tavro {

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
      custom(a.p) {
  dl_.clock = a.clock;
}

}  // namespace tavro
