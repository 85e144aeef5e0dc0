// Checks an OpenAPI 3.1 document: the document against the OpenAPI 3.1 schema (the
// validator), then what that schema leaves open: every $ref resolves, every schema is valid
// JSON Schema 2020-12, and every example matches the schema beside it.
//
// Usage: node validate.mjs docs/openapi.yaml
import { readFileSync } from "node:fs";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";
import { parse } from "yaml";

const file = process.argv[2];
const problems = [];

// The document is read here once and handed to the validator, so the checks below walk the
// very object it validated.
const doc = parse(readFileSync(file, "utf8"));
const validator = new Validator();
const result = await validator.validate(doc);
if (!result.valid) {
  console.error(JSON.stringify(result.errors, null, 2));
  console.error(`FAIL: ${file} does not match the OpenAPI schema`);
  process.exit(1);
}
if (validator.version !== "3.1") {
  console.error(`FAIL: ${file} is OpenAPI ${validator.version}, not 3.1`);
  process.exit(1);
}

// Resolves a local reference such as #/components/responses/Success.
function resolvePointer(ref) {
  if (!ref.startsWith("#/")) return undefined;
  let node = doc;
  for (const raw of ref.slice(2).split("/")) {
    const key = decodeURIComponent(raw).replaceAll("~1", "/").replaceAll("~0", "~");
    if (node === null || typeof node !== "object" || !(key in node)) return undefined;
    node = node[key];
  }
  return node;
}
function pointerTo(path) {
  return "#/" + path.map((key) => String(key).replaceAll("~", "~0").replaceAll("/", "~1")).join("/");
}

// Schemas are compiled in place inside the whole document, so their $refs resolve the way a
// reader of the document resolves them.
const ajv = new Ajv2020({ strict: false, allErrors: true, validateFormats: false });
ajv.addSchema(doc, "openapi");
function compileAt(path) {
  try {
    return ajv.compile({ $ref: "openapi" + pointerTo(path) });
  } catch (error) {
    problems.push(`${pointerTo(path)}: ${error.message}`);
    return undefined;
  }
}
function checkExample(check, value, where) {
  if (check && !check(value)) {
    problems.push(`${where}: example does not match its schema: ${ajv.errorsText(check.errors)}`);
  }
}

// Every $ref, wherever it stands, names something in the document.
(function walkRefs(node, path) {
  if (node === null || typeof node !== "object") return;
  if (typeof node.$ref === "string" && resolvePointer(node.$ref) === undefined) {
    problems.push(`${pointerTo(path)}: $ref ${node.$ref} names nothing`);
  }
  for (const [key, child] of Object.entries(node)) walkRefs(child, [...path, key]);
})(doc, []);

// Every schema of a media type or parameter compiles; its examples match it.
function checkMediaTypes(content, path) {
  for (const [type, media] of Object.entries(content ?? {})) {
    if (!media.schema) continue;
    const check = compileAt([...path, type, "schema"]);
    const where = pointerTo([...path, type]);
    if ("example" in media) checkExample(check, media.example, where);
    for (const [name, example] of Object.entries(media.examples ?? {})) {
      const resolved = example.$ref ? resolvePointer(example.$ref) : example;
      if (resolved && "value" in resolved) checkExample(check, resolved.value, `${where} ${name}`);
    }
  }
}
function located(node, path) {
  // A $ref'd object is checked where it is defined, once.
  return !node || node.$ref ? undefined : { node, path };
}
for (const [kind, entries] of Object.entries(doc.components ?? {})) {
  for (const [name, entry] of Object.entries(entries)) {
    const path = ["components", kind, name];
    if (kind === "schemas") compileAt(path);
    if (kind === "responses" || kind === "requestBodies") checkMediaTypes(entry.content, [...path, "content"]);
    if (kind === "parameters" && entry.schema) {
      const check = compileAt([...path, "schema"]);
      for (const value of entry.schema.examples ?? []) checkExample(check, value, pointerTo(path));
    }
  }
}
for (const [route, item] of Object.entries(doc.paths ?? {})) {
  for (const [method, operation] of Object.entries(item)) {
    const path = ["paths", route, method];
    const body = located(operation.requestBody, [...path, "requestBody"]);
    if (body) checkMediaTypes(body.node.content, [...body.path, "content"]);
    for (const [status, response] of Object.entries(operation.responses ?? {})) {
      const own = located(response, [...path, "responses", status]);
      if (own) checkMediaTypes(own.node.content, [...own.path, "content"]);
    }
  }
}

if (problems.length > 0) {
  for (const problem of problems) console.error(`FAIL: ${problem}`);
  process.exit(1);
}
const routes = Object.values(doc.paths).reduce((n, item) => n + Object.keys(item).length, 0);
console.log(`ok: ${file} is valid OpenAPI ${validator.version} with ${routes} operations`);
