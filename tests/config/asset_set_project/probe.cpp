// asset_set_probe get <path>     the file's bytes, or exit status 1 when the set has none
// asset_set_probe hashes <page>  the page's script hashes, one a line
#include <cstdio>
#include <string>

#include "config/assets.h"
#include "probe_ui.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const parlowen::config::AssetSet set(parlowen::ui_assets::probe());
  const std::string what = argv[1];
  if (what == "get") {
    const auto bytes = set.get(argv[2]);
    if (!bytes) return 1;
    std::fwrite(bytes->data(), 1, bytes->size(), stdout);
  } else if (what == "hashes") {
    for (const auto& h : set.csp_hashes(argv[2])) std::printf("%.*s\n", static_cast<int>(h.text.size()), h.text.data());
  } else {
    return 2;
  }
  return 0;
}
