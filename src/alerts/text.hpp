// The alert's text, in Spanish, as owners receive it:
// "Alerta <device>: <what> <YYYY-MM-DD HH:MM:SS> <location link>".
#pragma once

#include <date/tz.h>

#include <string>
#include <string_view>

#include "alerts/event.hpp"

namespace alerts {

// What happened, from the table of event types (and of alarm kinds); a
// type or an alarm kind the table lacks is told by its own name.
std::string What(const TrackingEvent& event);

// The event's time in the zone, as YYYY-MM-DD HH:MM:SS.
std::string LocalTime(const TrackingEvent& event, const date::time_zone& zone);

// The ESTATUS link to the event's position; empty when it has none, or its
// latitude or longitude reads 0.
std::string LocationLink(const TrackingEvent& event, std::string_view maps_search_url);

// The whole text; the link and the space before it are left out when
// there is none.
std::string AlertText(const TrackingEvent& event, const date::time_zone& zone, std::string_view maps_search_url);

}  // namespace alerts
