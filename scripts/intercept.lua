-- Runs before a game page is fetched. This default fetches the page the browser
-- asked for, with the request's parameters, and returns its text and address.
local ps = loadstring(parse_table_string(params))() or {}
if request_type == "POST" then
  return submit_page("POST", path, ps)
elseif #ps > 0 then
  return submit_page("GET", path, ps)
else
  return submit_page("GET", path)
end
