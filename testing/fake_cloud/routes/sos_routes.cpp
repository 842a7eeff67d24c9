// The response service's dispatch, a device's place written back, and an offline stand-in of the
// web-map script the location picker loads.
#include "routes.h"
#include "device_rows.h"

#include "../router.h"
#include "../world.h"

namespace fake_cloud {

namespace {

// Every SOS is logged in the request log; the answer carries nothing the station reads.
Reply _dispatch(Context &context) {
  const nlohmann::json body = context.request.object();
  // The type and priority are required but not kept: nothing in the world's data changes here, and
  // each accepted SOS gets the same answer.
  if (textField(body, "event_type").empty() || textField(body, "priority").empty())
    return Reply::error(400, "An emergency needs a type and a priority.");
  return Reply::ok({{"dispatched", true}});
}

// Stores the place fields sent in the device's seed "location", so the device list gives them.
Reply _update(Context &context) {
  // Uses find and not [], which would add a "devices" entry to a world without one. The iterator
  // is not const, so the loop below edits the seed device itself.
  auto devices = context.world.data.find("devices");
  const std::string id = context.request.params.at("id");
  if (devices == context.world.data.end() || !devices->is_array()) return Reply::error(404, "Device not found.");
  for (auto &device : *devices) {
    // The "id" test has to come before the read, since [] on a non-const object would add a null
    // id. idText lets a numeric id 12 match the path text "12"; of several devices with one id,
    // the first is changed.
    if (!device.is_object() || !device.contains("id") || idText(device["id"]) != id) continue;
    const nlohmann::json body = context.request.object();
    // [] adds a null "location" when the device has none, and the next line turns that, or any
    // other non-object, into an empty object so that keys can be set.
    nlohmann::json &location = device["location"];
    if (!location.is_object()) location = nlohmann::json::object();
    // Just the keys sent are written, so a part update keeps the rest: {"address": "Gate 2"}
    // leaves latitude and longitude as they were. A null that is sent is stored as null, since the
    // test is for the key and not its value.
    for (const char *key : {"latitude", "longitude", "address"}) {
      if (body.contains(key)) location[key] = body[key];
    }
    // The seed calls it "name" inside "location", and deviceRow turns it back into
    // "location_name". Stored under the API's name it would not reach the row.
    if (body.contains("location_name")) location["name"] = body["location_name"];
    // Built after the writes, so the answer already shows the new place, in the shape the device
    // list uses: the place fields flat in the row and the password left out.
    return Reply::ok(deviceRow(context.world, device));
  }
  return Reply::error(404, "Device not found.");
}

// The stand-in map script: what the station's map page calls of the map service, drawn offline.
// The seed's "map" object gives {"addresses": [{"lat","lng","address"}], "search": [{"query",
// "lat","lng"}], "refusedKey": "..."}; it is handed to the script as it is.
const char *kMapScript = R"JS(
(function () {
  var seed = __SEED__;
  var key = __KEY__;
  var listeners = [];
  function on(target, name, fn, once) {
    var entry = {target: target, name: name, fn: fn, once: !!once};
    listeners.push(entry);
    return {remove: function () { listeners.splice(listeners.indexOf(entry), 1); }};
  }
  function fire(target, name, arg) {
    listeners.slice().forEach(function (l) {
      if (l.target !== target || l.name !== name) return;
      if (l.once) listeners.splice(listeners.indexOf(l), 1);
      l.fn(arg);
    });
  }
  function LatLng(lat, lng) { this._lat = Number(lat); this._lng = Number(lng); }
  LatLng.prototype.lat = function () { return this._lat; };
  LatLng.prototype.lng = function () { return this._lng; };
  function toLatLng(p) { return p instanceof LatLng ? p : new LatLng(p.lat, p.lng); }
  // Degrees of latitude per pixel at a zoom, as a tiled map roughly has them.
  function scale(zoom) { return 360 / (256 * Math.pow(2, zoom)); }

  function Map(element, options) {
    this.el = element;
    this.center = toLatLng(options.center);
    this.zoom = options.zoom;
    this.type = options.mapTypeId || 'roadmap';
    this.options = options;
    var self = this;
    element.style.position = 'relative';
    element.style.overflow = 'hidden';
    element.style.cursor = 'crosshair';
    this.draw();
    element.addEventListener('click', function (e) {
      if (e.target && e.target.dataset && e.target.dataset.pin) return;
      var r = element.getBoundingClientRect();
      self.click(self.at(e.clientX - r.left, e.clientY - r.top));
    });
    setTimeout(function () { fire(self, 'tilesloaded'); }, 0);
    Map.last = this;
  }
  Map.prototype.at = function (x, y) {
    var s = scale(this.zoom), w = this.el.clientWidth, h = this.el.clientHeight;
    return new LatLng(this.center.lat() - (y - h / 2) * s, this.center.lng() + (x - w / 2) * s);
  };
  Map.prototype.pixel = function (p) {
    var s = scale(this.zoom), w = this.el.clientWidth, h = this.el.clientHeight;
    return {x: w / 2 + (p.lng() - this.center.lng()) / s, y: h / 2 - (p.lat() - this.center.lat()) / s};
  };
  Map.prototype.click = function (latLng) { fire(this, 'click', {latLng: toLatLng(latLng)}); };
  Map.prototype.draw = function () {
    var road = this.type === 'roadmap';
    this.el.style.background = road ? '#1b2430' : '#203024';
    this.el.style.backgroundImage =
        'linear-gradient(rgba(255,255,255,0.08) 1px, transparent 1px),' +
        'linear-gradient(90deg, rgba(255,255,255,0.08) 1px, transparent 1px)';
    this.el.style.backgroundSize = '64px 64px';
    if (!this.label) {
      this.label = document.createElement('div');
      this.label.style.cssText = 'position:absolute;left:12px;bottom:12px;color:#9fb0c4;font:12px Arial';
      this.el.appendChild(this.label);
    }
    this.label.textContent = 'Stand-in map · ' + this.type + ' · zoom ' + this.zoom + ' · ' +
        this.center.lat().toFixed(4) + ', ' + this.center.lng().toFixed(4);
    if (this.marker) this.marker.place();
  };
  Map.prototype.addListener = function (name, fn) { return on(this, name, fn); };
  Map.prototype.setMapTypeId = function (t) { this.type = t; this.draw(); };
  Map.prototype.getMapTypeId = function () { return this.type; };
  Map.prototype.setZoom = function (z) { this.zoom = z; this.draw(); };
  Map.prototype.getZoom = function () { return this.zoom; };
  Map.prototype.panTo = function (p) { this.center = toLatLng(p); this.draw(); };
  Map.prototype.setCenter = Map.prototype.panTo;
  Map.prototype.getCenter = function () { return this.center; };

  function Marker(options) {
    this.position = toLatLng(options.position);
    this.map = options.map;
    this.draggable = !!options.draggable;
    this.map.marker = this;
    var self = this;
    var pin = document.createElement('div');
    pin.dataset.pin = '1';
    pin.style.cssText = 'position:absolute;width:22px;height:22px;margin:-22px 0 0 -11px;' +
        'border-radius:50% 50% 50% 0;transform:rotate(-45deg);background:#ef4444;border:2px solid #fff;cursor:grab';
    this.el = pin;
    this.map.el.appendChild(pin);
    pin.addEventListener('mousedown', function (e) {
      if (!self.draggable) return;
      e.preventDefault();
      var r = self.map.el.getBoundingClientRect();
      function move(ev) { self.setPosition(self.map.at(ev.clientX - r.left, ev.clientY - r.top)); }
      function up(ev) {
        document.removeEventListener('mousemove', move);
        document.removeEventListener('mouseup', up);
        move(ev);
        fire(self, 'dragend', {latLng: self.position});
      }
      document.addEventListener('mousemove', move);
      document.addEventListener('mouseup', up);
    });
    this.place();
  }
  Marker.prototype.place = function () {
    var px = this.map.pixel(this.position);
    this.el.style.left = px.x + 'px';
    this.el.style.top = px.y + 'px';
  };
  Marker.prototype.setPosition = function (p) { this.position = toLatLng(p); this.place(); };
  Marker.prototype.getPosition = function () { return this.position; };
  Marker.prototype.addListener = function (name, fn) { return on(this, name, fn); };
  // Tests and people drag by this too.
  Marker.prototype.dragTo = function (lat, lng) {
    this.setPosition(new LatLng(lat, lng));
    fire(this, 'dragend', {latLng: this.position});
  };

  function Geocoder() {}
  Geocoder.prototype.geocode = function (request, callback) {
    var p = toLatLng(request.location), best = null, bestD = 0.01;
    (seed.addresses || []).forEach(function (a) {
      var d = Math.max(Math.abs(a.lat - p.lat()), Math.abs(a.lng - p.lng()));
      if (d <= bestD) { best = a; bestD = d; }
    });
    setTimeout(function () {
      if (best) callback([{formatted_address: best.address, geometry: {location: new LatLng(best.lat, best.lng)}}], 'OK');
      else callback([], 'ZERO_RESULTS');
    }, 0);
  };

  function Autocomplete(input, options) {
    this.input = input;
    this.fields = (options && options.fields) || [];
    this.place = {};
    var self = this;
    input.addEventListener('keydown', function (e) {
      if (e.key !== 'Enter') return;
      var q = input.value.trim().toLowerCase(), hit = null;
      (seed.search || []).forEach(function (s) { if (!hit && s.query.toLowerCase() === q) hit = s; });
      self.place = hit ? {geometry: {location: new LatLng(hit.lat, hit.lng)}} : {name: input.value};
      fire(self, 'place_changed');
    });
  }
  Autocomplete.prototype.addListener = function (name, fn) { return on(this, name, fn); };
  Autocomplete.prototype.getPlace = function () { return this.place; };

  window.google = {maps: {
    Map: Map, Marker: Marker, Geocoder: Geocoder, LatLng: LatLng,
    places: {Autocomplete: Autocomplete},
    event: {
      addListener: on,
      addListenerOnce: function (t, n, f) { return on(t, n, f, true); },
      trigger: fire
    }
  }};
  // What a test reaches through the page: a click on the map at a point.
  window.__mapStandIn = {
    click: function (lat, lng) { Map.last.click(new LatLng(lat, lng)); },
    drag: function (lat, lng) { Map.last.marker.dragTo(lat, lng); }
  };
  var callback = __CALLBACK__;
  setTimeout(function () {
    if (callback && typeof window[callback] === 'function') window[callback]();
    if (seed.refusedKey && key === seed.refusedKey && typeof window.gm_authFailure === 'function')
      window.gm_authFailure();
  }, 0);
})();
)JS";

// Fills the first place where the mark stands and leaves the text alone when there is none. That
// is enough for the map script, which has each of its three marks once.
void _replace(std::string &text, const std::string &what, const std::string &with) {
  const size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
}

// Copies the template, fills its three marks and sends the result. In the browser the script first
// defines window.google.maps, then from a zero timeout calls the page's callback, and after that
// gm_authFailure if the key is the seed's refused one. So a refused key still gets a working map
// object and its callback before the failure.
Reply _mapScript(Context &context) {
  std::string script = kMapScript;
  // A world without "map", or with one that is no object, gives the script {}. Its geocoder then
  // answers ZERO_RESULTS and a search yields a place with a name but no geometry. With seeded
  // addresses the nearest within 0.01 degrees wins, by the larger of the two differences: from an
  // address at 52.000, 4.000 a point at 52.004, 4.007 is 0.007 away and matches, one at 52.020,
  // 4.000 does not.
  const nlohmann::json seed = context.world.data.value("map", nlohmann::json::object());
  _replace(script, "__SEED__", seed.is_object() ? seed.dump() : "{}");
  // Dumping as JSON adds the quotes and escapes, so the value lands in the script as one string
  // literal: a"b becomes "a\"b". The bare text would be read as code. A missing key becomes an
  // empty literal.
  _replace(script, "__KEY__", nlohmann::json(context.request.queryValue("key").value_or("")).dump());
  // The script looks this up as window[callback], so it must be the plain name of a global
  // function: "initMap" can be found, while a dotted "app.initMap" is not followed into its object
  // and is passed over.
  _replace(script, "__CALLBACK__", nlohmann::json(context.request.queryValue("callback").value_or("")).dump());
  Reply reply;
  reply.raw = script;
  reply.contentType = "application/javascript";
  // The browser runs the body as a script, so it has to go out as bare text; JSON wrapped around
  // it would keep the map objects from being defined.
  reply.envelopeAllowed = false;
  return reply;
}

}  // namespace

// The map script is the one route here that is open without an account. _mapScript reads just the
// seed and the query and does not touch context.account, which must stay so while its route is
// open.
void addSosRoutes(Router &router) {
  router.add("POST", "/v2/sos/dispatch", Access::account, _dispatch);
  router.add("PUT", "/v2/devices/{id}", Access::account, _update);
  router.add("GET", "/maps/api/js", Access::open, _mapScript);
}

}  // namespace fake_cloud
