/*
 * Builds the shared table on first use; the language runs this initialisation once, even when
 * threads race.
 */
#include "desktop/assets/embedded_assets.h"

namespace zarim::assets {

const EmbeddedAssets& embedded_assets() {
  static const EmbeddedAssets assets(embedded_asset_table_data());
  return assets;
}

}  // namespace zarim::assets
