// Detection reporting: engine event records become log lines and camera events
// with the XML payload naming the detected sound.
#ifndef APP_REPORT_H
#define APP_REPORT_H

#include <stddef.h>
#include <stdint.h>

#include "app_life.h"  // APP_PAYLOAD_SIZE
#include "zu.h"

// Formats the camera event payload for event_names entry index of the build into
// payload (APP_PAYLOAD_SIZE bytes). 1 when formatted; 0, with payload left empty,
// when index names no entry of the table.
int fillAppXmlData(char *payload, int32_t index);

// Logs each of the count records in array order and raises the camera events they
// call for: the saturation payload (event name 1) for every saturation record when
// saturation reporting is on, and the record's own payload for every START.
void Report_ZU_Events(char *payload, const zu_event *events, uint32_t count);

// After every bring-up of the engine's soundpacks: hands the SDK the build's
// camera event names, each with the minimum detection of the soundpack that
// raises it (from the archive's metadata), for home-automation discovery
// (tsdk_event_names sets every name's state OFF), and forgets the detections
// that were open, which went with the old instance.
void Describe_ZU_Events(void);

// The current time as UTC, "%m/%d/%Y %H:%M:%S".
void App_Format_UTC_Now(char *out, size_t size);

#endif
