"""The firmware update service of the management-server twin.

GetUpdateDetailsModel answers the update list (Base64): entries "hardware id,version,package
URL,opaque value" joined with "|", one per model that has a package published here.
Scenario controls per model change what the list says about it:

  published  the published package with its own version (the default)
  newer      the published package, listed one step (0.01) above the version given
  older      the same, one step below
  equal      the same, at the version given
  malformed  an entry with two fields only ("VELM100,V2")
  error      the whole list is "ERR:" + text
  none       no entry for this model

GetUpdateEncData answers the firmware secret of the device that asks: argSrNo is the serial
number (normal firmware) or "<chip>_<serial>" (update firmware, argBatchCode "HW_ID"); the
request key (argReq) must be that device's. The secret is sim.fwpkg.identity.device_secret,
256 bytes for VELM100 and 288 for VELM200 or HW_ID, in Base64. refuse_secrets(text) makes it
answer a refusal ("ERR:...") instead; secret_length(n) shortens what it issues.

Package archives are served on GET /firmware/<name>.
"""
import base64
import threading

from sim.fwpkg import identity, package

UPDATE_PATH = "/tr460_device_update_service/UpdateService.asmx"
FIRMWARE_DIR = "/firmware/"
MODELS = ("TR460U L1", "BRX500")
SCENARIOS = ("published", "newer", "older", "equal", "malformed", "error", "none")


class FirmwareService:
    def __init__(self, twin):
        self.twin = twin
        self._lock = threading.Lock()
        self.reset()
        twin.register_soap(UPDATE_PATH, "GetUpdateDetailsModel", self._update_details)
        twin.register_soap(UPDATE_PATH, "GetUpdateEncData", self._update_enc_data)

    # ---- control ---------------------------------------------------------------------------

    def reset(self):
        with self._lock:
            self._packages = {}
            self._scenarios = {}
            self._refusal = None
            self._secret_length = None
            self._issued = []

    def publish_package(self, model="TR460U L1", version=125, data=None, name=None, info="X", **build):
        """Publishes a package for a model and lists it; builds it (sim.fwpkg) unless data is given.

        Returns the package URL. build: options of sim.fwpkg.package.build_package."""
        if model not in MODELS:
            raise ValueError("unknown model %r" % model)
        if data is None:
            data, meta = package.build_package(model=model, version=version, **build)
            name = name or meta["name"]
        elif name is None:
            name = "%s_%d.zip" % (package.PREFIXES[model], version)
        path = FIRMWARE_DIR + name
        self.twin.publish(path, data, "application/zip")
        with self._lock:
            self._packages[model] = {"version": version, "path": path, "info": info, "size": len(data)}
        return self.twin.url(path)

    def set_scenario(self, model, kind, version=None, text="No update available"):
        """What the list says about a model (see the module text); version: "1.23" or 123."""
        if model not in MODELS:
            raise ValueError("unknown model %r" % model)
        if kind not in SCENARIOS:
            raise ValueError("unknown scenario %r; known: %s" % (kind, ", ".join(SCENARIOS)))
        if kind in ("newer", "older", "equal") and version is None:
            raise ValueError("scenario %s needs the version it is relative to" % kind)
        if isinstance(version, str):
            version = package.version_number(version)
        with self._lock:
            self._scenarios[model] = (kind, version, text)

    def refuse_secrets(self, text="ERR:Device not allowed to upgrade"):
        """Every secret request gets this text instead of a secret (None: issue secrets again)."""
        with self._lock:
            self._refusal = text

    def secret_length(self, length=None):
        """Issue secrets of this many bytes (None: the model's length)."""
        with self._lock:
            self._secret_length = length

    def issued(self):
        """The secret requests answered: serial, hardware id, device id, length or refusal."""
        with self._lock:
            return [dict(r) for r in self._issued]

    CONTROL_OPS = ("publish_package", "set_scenario", "refuse_secrets", "secret_length", "issued", "update_list",
                   "reset")

    def control(self, op, **args):
        """One control operation by name (the control port's POST /firmware)."""
        if op not in self.CONTROL_OPS:
            raise ValueError("unknown firmware operation %r" % op)
        if op == "publish_package" and "data_b64" in args:
            args["data"] = base64.b64decode(args.pop("data_b64"))
        return getattr(self, op)(**args)

    def update_list(self):
        with self.twin._lock:
            override = self.twin.update_list
        if override:
            return override
        entries = []
        with self._lock:
            for model in MODELS:
                kind, version, text = self._scenarios.get(model, ("published", None, None))
                hw = package.HARDWARE_IDS[model]
                if kind == "error":
                    return "ERR:" + text
                if kind == "none":
                    continue
                if kind == "malformed":
                    entries.append("%s,V2" % hw)
                    continue
                pkg = self._packages.get(model)
                if pkg is None:
                    continue
                listed = {"published": pkg["version"], "newer": (version or 0) + 1,
                          "older": (version or 0) - 1, "equal": version}[kind]
                entries.append(",".join([hw, "V" + package.version_text(listed), self.twin.url(pkg["path"]),
                                         pkg["info"]]))
        return "|".join(entries)

    # ---- handlers --------------------------------------------------------------------------

    def _update_details(self, twin, fields, record):
        return base64.b64encode(self.update_list().encode()).decode()

    def _update_enc_data(self, twin, fields, record):
        with twin._lock:
            override = twin.update_secret
        if override:
            return override
        request, device_id, batch = fields.get("argReq", ""), fields.get("argSrNo", ""), fields.get("argBatchCode", "")
        entry = {"device_id": device_id, "hardware_id": batch}
        with self._lock:
            refusal, length = self._refusal, self._secret_length
        answer = None
        if refusal is not None:
            answer = refusal
        elif batch == "HW_ID":
            serial = device_id.split("_", 1)[1] if "_" in device_id else ""
            if not serial:
                answer = "ERR:Invalid device id"
            elif request != base64.b64encode(identity.oem_key(serial)).decode():
                answer = "ERR:Device key does not match"
            model_bytes = 288
        elif batch in identity.HARDWARE_IDS:
            serial = device_id
            if request != identity.request_key(serial):
                answer = "ERR:Device key does not match"
            model_bytes = identity.SECRET_BYTES[identity.HARDWARE_IDS[batch]]
        else:
            answer = "ERR:Unknown hardware id"
        if answer is None:
            secret = identity.device_secret(serial, length if length is not None else model_bytes)
            entry.update(serial=serial, length=len(secret))
            answer = base64.b64encode(secret).decode()
        else:
            entry["refusal"] = answer
        with self._lock:
            self._issued.append(entry)
        return answer
