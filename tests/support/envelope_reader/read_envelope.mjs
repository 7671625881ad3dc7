// Reads one envelope file with the service's own JavaScript envelope parser and prints it as
// JSON: {"header": {...}, "items": [{"header": {...}, "json": ...} or {"header", "base64"}]}.
// Event payloads are decoded as JSON, every other payload is given back as Base64.
import { readFileSync } from "node:fs";
import { parseEnvelope } from "@sentry/core";

const bytes = new Uint8Array(readFileSync(process.argv[2]));
const [header, items] = parseEnvelope(bytes);
const out = {
    header,
    items: items.map(([itemHeader, payload]) => {
        const raw = typeof payload === "string" ? new TextEncoder().encode(payload)
            : payload instanceof Uint8Array ? payload : null;
        if (itemHeader.type === "event")
            return { header: itemHeader, json: raw ? JSON.parse(new TextDecoder().decode(raw)) : payload };
        return { header: itemHeader, base64: Buffer.from(raw ?? JSON.stringify(payload)).toString("base64") };
    }),
};
process.stdout.write(JSON.stringify(out));
