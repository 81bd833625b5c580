-- cardlink.lua: Wireshark dissector for the link between a cardlink unit and
-- its access controller, TCP port 1888.
--
--   wireshark -X lua_script:cardlink.lua capture.pcap
--   tshark -r capture.pcap -X lua_script:cardlink.lua -Y cardlink -V
-- or copy it into the personal Lua plugins folder (Help > About > Folders).
-- Wireshark and tshark load no Lua scripts when run as root.
--
-- Both directions use one frame layout (n bytes in all):
--   7E  length  address  command|type  payload...  xor  sum
--   length  bytes after it, n - 2
--   xor     0xFF ^ bytes 2 .. n-3
--   sum     bytes 2 .. n-2, modulo 256
-- Requests go to the port, replies come from it.
--
-- The unit takes each receive as one message: it acts on the first frame in
-- it only, drops a message that does not start with 7E, ignores one shorter
-- than its length byte + 1, and checks no check byte. The notes on requests
-- say so. Requests are therefore not reassembled across segments unless the
-- "desegment_requests" preference asks for it; replies are, as the
-- controller reads them.

local proto = Proto("cardlink", "Cardlink controller link")

local commands = {
    [0x20] = "Acknowledge",
    [0x21] = "Relay",
    [0x23] = "Write clock",
    [0x24] = "Read clock",
    [0x25] = "Report last event",
    [0x37] = "Remove last event",
    [0x83] = "Set card",
    [0x86] = "Clear card table",
}
local types = {
    [0x03] = "Data (relay, clock) or refused card",
    [0x04] = "Acknowledgement",
    [0x0B] = "Accepted card",
}
local events = { [0x03] = "refused", [0x0B] = "accepted" }
local weekdays = {
    [1] = "Sunday", [2] = "Monday", [3] = "Tuesday", [4] = "Wednesday",
    [5] = "Thursday", [6] = "Friday", [7] = "Saturday",
}
-- As Wireshark's own checksum status fields.
local check_status = { [0] = "Bad", [1] = "Good", [3] = "Not present" }

local f = {
    start = ProtoField.uint8("cardlink.start", "Start", base.HEX),
    length = ProtoField.uint8("cardlink.length", "Length", base.DEC),
    address = ProtoField.uint8("cardlink.address", "Address", base.DEC),
    cmd = ProtoField.uint8("cardlink.cmd", "Command", base.HEX, commands),
    type = ProtoField.uint8("cardlink.type", "Type", base.HEX, types),
    kind = ProtoField.string("cardlink.kind", "Frame"),
    payload = ProtoField.bytes("cardlink.payload", "Payload"),
    relay = ProtoField.uint8("cardlink.relay", "Relay byte", base.HEX),
    relay_on = ProtoField.bool("cardlink.relay.on", "Relay on"),
    user = ProtoField.uint16("cardlink.user", "User number", base.DEC),
    site = ProtoField.uint16("cardlink.site", "Site (card id, high half)", base.DEC),
    card = ProtoField.uint16("cardlink.card", "Card (card id, low half)", base.DEC),
    card_number = ProtoField.string("cardlink.card_number", "Card number"),
    request_address = ProtoField.uint8("cardlink.request_address", "Request address", base.DEC),
    time = ProtoField.string("cardlink.time", "Time"),
    seconds = ProtoField.uint8("cardlink.time.seconds", "Seconds", base.DEC),
    minutes = ProtoField.uint8("cardlink.time.minutes", "Minutes", base.DEC),
    hours = ProtoField.uint8("cardlink.time.hours", "Hours", base.DEC),
    weekday = ProtoField.uint8("cardlink.time.weekday", "Weekday", base.DEC, weekdays),
    day = ProtoField.uint8("cardlink.time.day", "Day", base.DEC),
    month = ProtoField.uint8("cardlink.time.month", "Month", base.DEC),
    year = ProtoField.uint8("cardlink.time.year", "Year - 2000", base.DEC),
    event = ProtoField.uint8("cardlink.event", "Event", base.HEX, events),
    fixed = ProtoField.bytes("cardlink.fixed", "Fixed bytes"),
    reserved = ProtoField.bytes("cardlink.reserved", "Reserved (zero)"),
    xor = ProtoField.uint8("cardlink.xor", "XOR byte", base.HEX),
    xor_status = ProtoField.uint8("cardlink.xor.status", "XOR byte status", base.DEC, check_status),
    sum = ProtoField.uint8("cardlink.sum", "Sum byte", base.HEX),
    sum_status = ProtoField.uint8("cardlink.sum.status", "Sum byte status", base.DEC, check_status),
    junk = ProtoField.bytes("cardlink.junk", "Bytes outside a frame"),
}
local fields = {}
for _, field in pairs(f) do
    fields[#fields + 1] = field
end
proto.fields = fields

local group, severity = expert.group, expert.severity
local e = {
    xor_bad = ProtoExpert.new("cardlink.xor.bad", "Wrong XOR byte", group.CHECKSUM, severity.ERROR),
    sum_bad = ProtoExpert.new("cardlink.sum.bad", "Wrong sum byte", group.CHECKSUM, severity.ERROR),
    truncated = ProtoExpert.new("cardlink.truncated", "Frame shorter than its length byte says",
        group.MALFORMED, severity.ERROR),
    sum_missing = ProtoExpert.new("cardlink.sum.missing", "Sum byte missing",
        group.MALFORMED, severity.WARN),
    no_check = ProtoExpert.new("cardlink.length.short", "Length too small for the check bytes",
        group.MALFORMED, severity.WARN),
    missing = ProtoExpert.new("cardlink.payload.missing", "Payload bytes missing",
        group.MALFORMED, severity.WARN),
    junk = ProtoExpert.new("cardlink.junk.bytes", "Bytes outside a frame",
        group.MALFORMED, severity.WARN),
    ignored = ProtoExpert.new("cardlink.ignored", "The unit ignores this frame",
        group.SEQUENCE, severity.NOTE),
    unknown = ProtoExpert.new("cardlink.unknown", "Unknown frame", group.PROTOCOL, severity.NOTE),
    time_bad = ProtoExpert.new("cardlink.time.bad", "Time block out of range",
        group.PROTOCOL, severity.WARN),
}
proto.experts = { e.xor_bad, e.sum_bad, e.truncated, e.sum_missing, e.no_check, e.missing, e.junk,
    e.ignored, e.unknown, e.time_bad }

proto.prefs.port = Pref.uint("TCP port", 1888, "The unit's controller port")
proto.prefs.desegment_requests = Pref.bool("Reassemble requests split over segments", false,
    "The unit takes each receive on its own and ignores a request split over two; "
        .. "reassembling shows what the controller meant to send")

-- Lua 5.1 to 5.4 alike: no bit library, no bitwise operators.
local function xor8(a, b)
    local r, p = 0, 1
    for _ = 1, 8 do
        local x, y = a % 2, b % 2
        if x ~= y then
            r = r + p
        end
        a, b, p = (a - x) / 2, (b - y) / 2, p * 2
    end
    return r
end

local function card_number(high, low)
    return string.format("%05d%05d", high, low)
end

-- The time block, 7 bytes: seconds, minutes, hours, weekday (1 = Sunday),
-- day, month, year - 2000. Returns it as text.
local function add_time_block(tree, range, label)
    local b = {}
    for i = 0, 6 do
        b[i] = range(i, 1):uint()
    end
    local text = string.format("%04d-%02d-%02d %02d:%02d:%02d", 2000 + b[6], b[5], b[4],
        b[2], b[1], b[0])
    local item = tree:add(f.time, range, text)
    item:append_text(" (" .. (weekdays[b[3]] or "no weekday") .. ")")
    if label then
        item:append_text(", " .. label)
    end
    item:add(f.seconds, range(0, 1))
    item:add(f.minutes, range(1, 1))
    item:add(f.hours, range(2, 1))
    item:add(f.weekday, range(3, 1))
    item:add(f.day, range(4, 1))
    item:add(f.month, range(5, 1))
    item:add(f.year, range(6, 1))
    if b[0] > 59 or b[1] > 59 or b[2] > 23 or b[3] < 1 or b[3] > 7 or b[4] < 1 or b[4] > 31
        or b[5] < 1 or b[5] > 12 then
        item:add_proto_expert_info(e.time_bad)
    end
    return text
end

-- The bytes [from, to) when the payload, which ends before limit, holds
-- them all; else nil, with a note.
local function body_range(tvb, t, limit, from, to, what, is_request)
    if to > limit then
        local note = what .. " missing"
        if is_request then
            note = note .. ": the unit reads on past the frame, 0 past the message"
        end
        t:add_proto_expert_info(e.missing, note)
        return nil
    end
    return tvb(from, to - from)
end

-- The payload is [from, limit).
local function add_request_payload(tvb, t, code, from, limit)
    if code == 0x21 then
        local r = body_range(tvb, t, limit, from, from + 1, "Relay byte", true)
        if not r then
            return "Relay off"
        end
        local on = r:uint() == 0x84
        t:add(f.relay, r):append_text(on and " (on: starts relay.sh)" or " (off)")
        t:add(f.relay_on, r, on)
        return on and "Relay on" or "Relay off"
    elseif code == 0x23 then
        local r = body_range(tvb, t, limit, from, from + 7, "Time block", true)
        if r then
            return "Write clock " .. add_time_block(t, r, "ignored by the unit")
        end
        return "Write clock"
    elseif code == 0x83 then
        local r = body_range(tvb, t, limit, from, from + 6, "Card bytes", true)
        if not r then
            if limit > from then
                t:add(f.payload, tvb(from, limit - from))
            end
            return "Set card (short)"
        end
        local user, site, card = r(0, 2):uint(), r(2, 2):uint(), r(4, 2):uint()
        t:add(f.user, r(0, 2))
        t:add(f.site, r(2, 2))
        t:add(f.card, r(4, 2))
        local number = card_number(site, card)
        t:add(f.card_number, r(2, 4), number)
        local summary = string.format("Set card user %d card %s", user, number)
        if user > 9999 then
            summary = summary .. " (no such slot)"
        end
        return summary
    end
    if limit > from then
        t:add(f.payload, tvb(from, limit - from))
    end
    if commands[code] then
        return commands[code]
    end
    t:add_proto_expert_info(e.unknown, string.format(
        "Unknown command 0x%02X: the unit replies with an acknowledgement", code))
    return string.format("Command 0x%02X", code)
end

-- A reply is known by its type byte and length byte.
local function reply_kind(typ, len)
    if typ == 0x04 and len == 0x04 then
        return "Acknowledgement"
    elseif typ == 0x03 and len == 0x09 then
        return "Relay reply"
    elseif typ == 0x03 and len == 0x11 then
        return "Clock reply"
    elseif (typ == 0x03 or typ == 0x0B) and len == 0x1D then
        return "Event report"
    end
    return nil
end

local function add_reply_payload(tvb, t, kind, from, limit)
    if kind == "Acknowledgement" then
        return kind
    elseif kind == "Relay reply" then
        if limit > from then
            t:add(f.fixed, tvb(from, limit - from))
        end
        return kind
    elseif kind == "Clock reply" then
        local r = body_range(tvb, t, limit, from, from + 13, "Clock bytes", false)
        if not r then
            return kind
        end
        t:add(f.request_address, r(0, 1))
        local text = add_time_block(t, r(1, 7))
        t:add(f.fixed, r(8, 5))
        return kind .. " " .. text
    elseif kind == "Event report" then
        local r = body_range(tvb, t, limit, from, from + 25, "Event bytes", false)
        if not r then
            return kind
        end
        -- Offsets from the frame's start, as the unit writes them.
        local at = tvb
        local typ = tvb(3, 1):uint()
        t:add(f.event, at(3, 1))
        t:add(f.request_address, at(4, 1))
        local time = add_time_block(t, at(5, 7))
        t:add(f.request_address, at(12, 1))
        t:add(f.user, at(13, 2))
        t:add(f.reserved, at(15, 4))
        t:add(f.site, at(19, 2))
        t:add(f.request_address, at(21, 1))
        t:add(f.fixed, at(22, 1))
        t:add(f.card, at(23, 2))
        t:add(f.reserved, at(25, 4))
        local number = card_number(at(19, 2):uint(), at(23, 2):uint())
        -- The card number's halves are apart: shown over the whole span.
        t:add(f.card_number, at(19, 6), number)
        return string.format("Event %s user %d card %s %s", events[typ], at(13, 2):uint(),
            number, time)
    end
    if limit > from then
        t:add(f.payload, tvb(from, limit - from))
    end
    t:add_proto_expert_info(e.unknown, "Unknown reply")
    return "Unknown reply"
end

-- The check bytes at n-2 and n-1, where there.
-- Shows one check byte at offset at against the value it should have.
local function add_check_byte(tvb, t, at, want, field, status, expert, name, unchecked)
    local got = tvb(at, 1):uint()
    local item = t:add(field, tvb(at, 1))
    if got == want then
        item:append_text(" [correct]")
        t:add(status, 1):set_generated()
    else
        item:append_text(string.format(" [incorrect, should be 0x%02X]", want))
        t:add(status, 0):set_generated()
        item:add_proto_expert_info(expert, string.format(
            "Wrong %s byte 0x%02X, should be 0x%02X%s", name, got, want, unchecked))
    end
end

local function add_check_bytes(tvb, t, n, is_request)
    local have = tvb:len()
    local unchecked = is_request and "; the unit does not check it" or ""
    if have < n - 1 then
        t:add(f.xor_status, 3):set_generated()
        t:add(f.sum_status, 3):set_generated()
        return
    end
    local x = 0xFF
    for i = 2, n - 3 do
        x = xor8(x, tvb(i, 1):uint())
    end
    add_check_byte(tvb, t, n - 2, x, f.xor, f.xor_status, e.xor_bad, "XOR", unchecked)
    if have < n then
        t:add(f.sum_status, 3):set_generated()
        return
    end
    local s = 0
    for i = 2, n - 2 do
        s = (s + tvb(i, 1):uint()) % 256
    end
    add_check_byte(tvb, t, n - 1, s, f.sum, f.sum_status, e.sum_bad, "sum", unchecked)
end

-- One frame: tvb holds its bytes, perhaps fewer than the n its length byte
-- gives. first: it starts the receive (requests only). Returns a summary.
local function dissect_frame(tvb, tree, n, is_request, first)
    local have = tvb:len()
    local t = tree:add(proto, tvb())
    t:add(f.start, tvb(0, 1))
    if have < 2 then
        t:add_proto_expert_info(e.truncated, "Truncated: no length byte")
        t:append_text(", truncated")
        return "Truncated frame"
    end
    t:add(f.length, tvb(1, 1))
    local summary
    if have < 4 then
        if n < 4 then
            t:add_proto_expert_info(e.no_check)
            summary = "Short frame"
        else
            summary = "Truncated frame"
        end
        if have == 3 then
            t:add(f.address, tvb(2, 1))
        end
    else
        -- The check bytes need a length of 4 or more; below that the frame
        -- ends at the command or type byte.
        local body_end = n >= 6 and n - 2 or n
        if n < 6 then
            t:add_proto_expert_info(e.no_check)
        end
        t:add(f.address, tvb(2, 1))
        local code = tvb(3, 1):uint()
        if is_request then
            t:add(f.cmd, tvb(3, 1))
            summary = add_request_payload(tvb, t, code, 4, math.min(have, body_end))
        else
            t:add(f.type, tvb(3, 1))
            local kind = reply_kind(code, n - 2)
            summary = add_reply_payload(tvb, t, kind, 4, math.min(have, body_end))
        end
        if n >= 6 then
            add_check_bytes(tvb, t, n, is_request)
        end
    end
    t:add(f.kind, summary):set_generated()
    t:append_text(", " .. summary)
    if have < n then
        local note = string.format("Truncated: %d of %d bytes", have, n)
        if is_request and first and have == n - 1 then
            t:add_proto_expert_info(e.sum_missing, note ..
                ", the last one missing; the unit acts on it all the same")
        else
            if is_request and first then
                note = note .. "; the unit ignores a message shorter than its length byte + 1"
            end
            t:add_proto_expert_info(e.truncated, note)
        end
    end
    if is_request and not first then
        t:add_proto_expert_info(e.ignored,
            "The unit ignores this frame: it acts on the first frame of a receive only")
    elseif is_request and have < n - 1 then
        t:add_proto_expert_info(e.ignored)
    end
    return summary
end

function proto.dissector(tvb, pinfo, tree)
    local len = tvb:len()
    if len == 0 then
        return 0
    end
    local port = proto.prefs.port
    local is_request
    if pinfo.dst_port == port then
        is_request = true
    elseif pinfo.src_port == port then
        is_request = false
    else
        is_request = pinfo.dst_port == pinfo.match_uint
    end
    local reassemble = pinfo.can_desegment > 0 and
        (not is_request or proto.prefs.desegment_requests)
    -- Only one receive's worth can be said to start a message.
    local per_receive = is_request and not proto.prefs.desegment_requests

    pinfo.cols.protocol = "CARDLINK"
    local summaries = {}
    local offset = 0
    while offset < len do
        if tvb(offset, 1):uint() ~= 0x7E then
            local stop = offset + 1
            while stop < len and tvb(stop, 1):uint() ~= 0x7E do
                stop = stop + 1
            end
            local item = tree:add(proto, tvb(offset, stop - offset), "Cardlink, bytes outside a frame")
            item:add(f.junk, tvb(offset, stop - offset))
            local note = "Bytes outside a frame"
            if per_receive and offset == 0 then
                note = note .. ": the unit drops the whole message"
            end
            item:add_proto_expert_info(e.junk, note)
            summaries[#summaries + 1] = "Not a frame"
            offset = stop
        else
            local rest = len - offset
            local n = rest >= 2 and tvb(offset + 1, 1):uint() + 2 or nil
            if reassemble and (n == nil or rest < n) then
                pinfo.desegment_offset = offset
                pinfo.desegment_len = n and n - rest or DESEGMENT_ONE_MORE_SEGMENT
                break
            end
            local used = n and math.min(n, rest) or rest
            local first = per_receive and offset == 0
            summaries[#summaries + 1] = dissect_frame(tvb(offset, used):tvb(), tree, n or 2,
                is_request, first or not per_receive)
            offset = offset + used
        end
    end
    if #summaries > 0 then
        local text = table.concat(summaries, "; ")
        -- TCP calls again for what follows a reassembled frame in a segment,
        -- and keeps the column's text from the first call.
        if pinfo.private["cardlink"] then
            pinfo.cols.info:append("; " .. text)
        else
            pinfo.cols.info = (is_request and "Request: " or "Reply: ") .. text
        end
        pinfo.private["cardlink"] = "1"
    end
    return len
end

local tcp_port = DissectorTable.get("tcp.port")
local registered = proto.prefs.port
tcp_port:add(registered, proto)

function proto.prefs_changed()
    if registered ~= proto.prefs.port then
        tcp_port:remove(registered, proto)
        registered = proto.prefs.port
        tcp_port:add(registered, proto)
    end
end
