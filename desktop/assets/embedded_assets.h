#pragma once
// The table made at build time from the project's web folder (desktop/web plus the
// converted fonts and their licence texts).

#include "desktop/assets/asset_table.h"

namespace zarim::assets {

// The static description, as generated; what the start-up moves into the context.
AssetTableData embedded_asset_table_data();

// The same table behind the lookup interface; immutable, shared by every thread.
const EmbeddedAssets& embedded_assets();

}  // namespace zarim::assets
