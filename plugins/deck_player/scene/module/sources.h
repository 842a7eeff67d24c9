#pragma once
// The source types of our libobs module; each registers itself with obs_register_source.
namespace ppcs {
void RegisterPpcsSource();
void RegisterGridColorSource();
void RegisterImageSource();
void RegisterFfmpegSource();
}  // namespace ppcs
