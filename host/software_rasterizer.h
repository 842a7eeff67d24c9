#pragma once

namespace host {

// Sets up Mesa's software rasteriser (llvmpipe, what draws where no graphics driver does) for the
// station: it draws on the thread that draws, with no rasteriser threads of its own. Call first
// thing in main, before any thread starts and before anything opens a graphics context. A choice
// the user made through the environment (LP_NUM_THREADS) stays.
void tuneSoftwareRasterizer();

}  // namespace host
