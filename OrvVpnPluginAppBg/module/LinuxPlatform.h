#pragma once

// Installs the library's Linux platform services, configured from the environment; once per
// process, before the first factory is handed out (not at load time, when the other translation
// units' statics may not be ready).
void installLinuxPlatform();
