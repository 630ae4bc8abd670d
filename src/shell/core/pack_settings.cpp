#include "shell/core/pack_settings.h"

namespace pixcrate::shell {

PackOptions packOptionsFrom(const Settings& settings) {
  PackOptions options;
  options.shapeMode = static_cast<ShapeMode>(settings.shapeMode);
  options.width = settings.width;
  options.height = settings.height;
  options.alpha = settings.alpha;
  options.sixteenBit = settings.sixteenBit;
  options.fullEncryption = settings.fullEncryption;
  options.memoryLevel = settings.memoryLevel;
  // The encoder pxc uses by default: every reader takes its pngs, since
  // only the pixel bytes matter, and it is many times faster than the png
  // library's own compression.
  options.pngEncoding.compression = PngCompression::Auto;
  if (settings.password && !settings.password->empty()) options.password = settings.password;
  options.pngName = settings.pngName.value_or(std::u16string());
  // pixcrate.ini's. Sealing needs its own password, asked at each drop,
  // so the drop sets it.
  options.recoveryCount = settings.package.recoveryCount;
  options.recoveryPercent = settings.package.recoveryPercent;
  options.checks = settings.package.checks;
  return options;
}

}  // namespace pixcrate::shell
