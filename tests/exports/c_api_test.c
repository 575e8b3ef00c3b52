/*
 * The public header compiled as C, and the device API called through it the
 * way a C host does: list the devices, open the processor queue, describe it,
 * close it. Exits with 0 when every check passes.
 */
#include "vorn/vorn.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition)                                             \
  do {                                                               \
    if (!(condition)) {                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

static void ignore_progress(double percent) { (void)percent; }
static uint8_t never_cancel(void) { return 0; }
static void ignore_message(const char* message) { (void)message; }
static void ignore_memory(uint64_t bytes) { (void)bytes; }
static void ignore_reserved(void) {}

static int errors_seen = 0;
static void count_error(const char* message) {
  (void)message;
  ++errors_seen;
}

int main(void) {
  const HostCallbacks callbacks = {ignore_progress, never_cancel,  ignore_message, ignore_message,
                                   count_error,     ignore_memory, ignore_memory,  ignore_reserved};
  DeviceRecord* devices = NULL;
  int32_t count = -1;
  VornQueue* queue;
  DeviceRecord* info;

  CHECK(sizeof(DeviceRecord) == 56);
  CHECK(offsetof(DeviceRecord, driver_outdated) == 49);
  CHECK(sizeof(HostCallbacks) == 64);

  /* The host processor is never listed: an empty, valid array. */
  GetDevices(&devices, &count);
  CHECK(devices != NULL);
  CHECK(count == 0);
  FreeDevices(devices);
  FreeDevices(NULL);

  CHECK(CreateSyclQueue("CPU", &callbacks) == NULL);
  queue = CreateSyclQueue("cpu", &callbacks);
  CHECK(queue != NULL);
  if (queue != NULL) {
    info = GetDeviceInfo(queue);
    CHECK(info != NULL);
    if (info != NULL) {
      CHECK(info->kind == VORN_DEVICE_NATIVE_CPU);
      CHECK(strcmp(info->backend, "Native") == 0);
      CHECK(strcmp(info->label, "") == 0);
      CHECK(info->reserved == 0 && info->driver_outdated == 0);
      FreeDeviceInfo(info);
    }
    {
      /* Shade of a flat 4 x 4 grid with only the sky term: light 1 everywhere. */
      float heights[16] = {0}, light_r[16], light_g[16], light_b[16];
      LightingParameters lighting;
      int k;
      memset(&lighting, 0, sizeof lighting);
      lighting.width = lighting.height = 4;
      lighting.terrain_size = lighting.height_scale = 1.0f;
      lighting.intensity = lighting.sky_intensity = lighting.exposure = 1.0f;
      lighting.sky_color[0] = lighting.sky_color[1] = lighting.sky_color[2] = 1.0f;
      lighting.ambient_enabled = 1;
      CHECK(sizeof(LightingParameters) == 120);
      CHECK(Shade(queue, heights, NULL, NULL, NULL, light_r, light_g, light_b, NULL, NULL, NULL, &lighting,
                  &callbacks) == VORN_DONE);
      for (k = 0; k < 16; ++k) CHECK(light_r[k] == 1.0f && light_g[k] == 1.0f && light_b[k] == 1.0f);
      CHECK(Shade(queue, NULL, NULL, NULL, NULL, light_r, light_g, light_b, NULL, NULL, NULL, &lighting,
                  &callbacks) == VORN_ERROR);
      /* One summer day of sun on the same grid: light everywhere, none negative. */
      lighting.start_day = lighting.end_day = 172;
      lighting.latitude = 45.0f;
      CHECK(SunLightIntegral(queue, heights, light_r, &lighting, &callbacks) == VORN_DONE);
      for (k = 0; k < 16; ++k) CHECK(light_r[k] > 0.0f);
    }
    DestroySyclQueue(queue);
  }
  CHECK(GetDeviceInfo(NULL) == NULL);
  DestroySyclQueue(NULL);
  FreeDeviceInfo(NULL);
  CHECK(errors_seen == 0);

  if (failures == 0) printf("C host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
