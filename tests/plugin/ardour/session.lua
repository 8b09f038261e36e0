-- velmo in headless Ardour (ardour7-lua, Dummy backend), run by check.sh.
--   MODE=record: creates the session, records three seconds of the backend's pink noise on
--     a stereo track with velmo on it, moves the take to one second into the session with
--     its fades off and half a second after it, sets velmo from VELMO_SETTINGS ("Label=value,
--     ...") and saves.
--   MODE=export: loads the saved session (a fresh process: the reload) and exports it as
--     32-bit float WAV into SESSION_DIR/export, with the backend's input silent.
-- Both list every velmo input control with its value, range and choice names.
local mode, dir, name = os.getenv ("MODE"), os.getenv ("SESSION_DIR"), os.getenv ("SESSION_NAME")
local backend = AudioEngine:set_backend ("None (Dummy)", "", "")
backend:set_device_name (mode == "record" and "Pink Noise" or "Silence")
backend:set_buffer_size (1024)

local function each_control (plugin_insert, fn)
  local plugin = plugin_insert:plugin (0)
  for j = 0, plugin:parameter_count () - 1 do
    if plugin:parameter_is_control (j) and plugin:parameter_is_input (j) then
      local param = Evoral.Parameter (ARDOUR.AutomationType.PluginAutomation, 0, j)
      fn (j, plugin:parameter_label (j), plugin_insert:to_automatable ():automation_control (param, false))
    end
  end
end

local function list_controls (plugin_insert, when)
  local plugin = plugin_insert:plugin (0)
  each_control (plugin_insert, function (j, label, control)
    local desc = control:desc ()
    local _, t = plugin:get_parameter_descriptor (j, ARDOUR.ParameterDescriptor ())
    local points = {}
    for point, value in pairs (ARDOUR.LuaAPI.desc_scale_points (t[2]) or {}) do
      points[#points + 1] = tostring (value) .. "=" .. point
    end
    table.sort (points)
    print (string.format ("%s: %-12s %-10g range %g..%g choices [%s]", when, label, control:get_value (),
      desc.lower, desc.upper, table.concat (points, ", ")))
  end)
end

local function record_take (s, track)
  track:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup)
  s:maybe_enable_record (false)
  s:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
  os.execute ("sleep 3")
  s:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
  os.execute ("sleep 1")
  track:rec_enable_control ():set_value (0, PBD.GroupControlDisposition.NoGroup)
  local region
  for r in track:playlist ():region_list ():iter () do region = r end
  assert (region, "nothing was recorded")
  region:set_position (Temporal.timepos_t (48000))
  region:to_audioregion ():set_fade_in_active (false)
  region:to_audioregion ():set_fade_out_active (false)
  local stop = region:position ():samples () + region:length ():samples () + 24000
  s:locations ():session_range_location ():set (Temporal.timepos_t (0), Temporal.timepos_t (stop))
  print ("take: frames " .. region:position ():samples () .. " to " .. region:position ():samples () + region:length ():samples () .. " of " .. stop)
end

if mode == "record" then
  local s = create_session (dir, name, 48000)
  assert (s)
  local track = s:new_audio_track (2, 2, nil, 1, "voice", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front ()
  local proc = ARDOUR.LuaAPI.new_plugin (s, "https://velmo.audio/plugins/velmo", ARDOUR.PluginType.LV2, "")
  assert (not proc:isnil (), "Ardour cannot load velmo")
  track:add_processor_by_index (proc, 0, nil, true)
  track:panner_shell ():set_bypassed (true)
  list_controls (proc:to_insert (), "loaded")
  record_take (s, track)
  local settings = {}
  for label, value in string.gmatch (os.getenv ("VELMO_SETTINGS"), "([^=,]+)=([^,]+)") do settings[label] = tonumber (value) end
  each_control (proc:to_insert (), function (_, label, control)
    if settings[label] then control:set_value (settings[label], PBD.GroupControlDisposition.NoGroup) end
  end)
  list_controls (proc:to_insert (), "set")
  s:save_state ("", false, false, false, false, false)
  close_session ()
else
  local s = load_session (dir, name)
  assert (s)
  list_controls (s:route_by_name ("voice"):nth_plugin (0):to_insert (), "reloaded")
  local export = s:simple_export ()
  export:set_name ("velmo")
  assert (export:set_preset (os.getenv ("EXPORT_PRESET")))
  export:set_folder (dir .. "/export")
  assert (export:run_export ())
  close_session ()
end
