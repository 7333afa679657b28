#!/bin/sh
# Fails when the static library given references any symbol of the toolkit,
# the web engine or the session bus.
lib=$1
found=$(nm -u -C "$lib" 2>/dev/null | grep -E ' (gtk_|gdk_|webkit_|soup_|dbusmenu_|g_dbus_|g_bus_|g_application_|g_input_stream|g_output_stream|g_file_|g_task_)' | sort -u)
if [ -n "$found" ]; then
  echo "$lib is meant to be toolkit-free but references:" >&2
  echo "$found" >&2
  exit 1
fi
