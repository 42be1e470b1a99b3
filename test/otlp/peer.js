// The OpenTelemetry JS SDK as a client of the agent's OTLP receiver, for
// test/test_otlp.py.
//
//   node peer.js traces <grpc|http/protobuf|http/json> <base URL> <count>
//     sends <count> traces, each a SERVER span "GET /users" with a redis
//     CLIENT child that records the exception "boom"; prints their IDs.
//   node peer.js metrics <grpc|http/protobuf|http/json> <base URL> <name prefix>
//     a counter adding 5, a gauge of 42 and a histogram, with delta
//     temporality, exported once.
'use strict';

const api = require('@opentelemetry/api');
const { resourceFromAttributes } = require('@opentelemetry/resources');
const { NodeTracerProvider } = require('@opentelemetry/sdk-trace-node');
const { SimpleSpanProcessor } = require('@opentelemetry/sdk-trace-base');
const { MeterProvider, PeriodicExportingMetricReader } = require('@opentelemetry/sdk-metrics');
const { AggregationTemporalityPreference } = require('@opentelemetry/exporter-metrics-otlp-http');

const [kind, protocol, base, arg] = process.argv.slice(2);
const resource = resourceFromAttributes({ 'service.name': 'barsvc', 'deployment.environment': 'e2e' });

function traceExporter() {
  switch (protocol) {
    case 'grpc': return new (require('@opentelemetry/exporter-trace-otlp-grpc').OTLPTraceExporter)({ url: base });
    case 'http/protobuf':
      return new (require('@opentelemetry/exporter-trace-otlp-proto').OTLPTraceExporter)({ url: `${base}/v1/traces` });
    case 'http/json':
      return new (require('@opentelemetry/exporter-trace-otlp-http').OTLPTraceExporter)({ url: `${base}/v1/traces` });
  }
  throw new Error(`unknown protocol ${protocol}`);
}

function metricExporter() {
  const opts = { temporalityPreference: AggregationTemporalityPreference.DELTA };
  switch (protocol) {
    case 'grpc':
      return new (require('@opentelemetry/exporter-metrics-otlp-grpc').OTLPMetricExporter)({ url: base, ...opts });
    case 'http/protobuf':
      return new (require('@opentelemetry/exporter-metrics-otlp-proto').OTLPMetricExporter)({ url: `${base}/v1/metrics`, ...opts });
    case 'http/json':
      return new (require('@opentelemetry/exporter-metrics-otlp-http').OTLPMetricExporter)({ url: `${base}/v1/metrics`, ...opts });
  }
  throw new Error(`unknown protocol ${protocol}`);
}

async function traces(count) {
  const exporter = traceExporter();
  const provider = new NodeTracerProvider({ resource, spanProcessors: [new SimpleSpanProcessor(exporter)] });
  const tracer = provider.getTracer('barlib', '1.0.0');
  const ids = [];
  for (let i = 0; i < count; i++) {
    const server = tracer.startSpan('GET /users', {
      kind: api.SpanKind.SERVER,
      attributes: { 'http.method': 'GET', 'http.route': '/users' },
    });
    const ctx = api.trace.setSpan(api.context.active(), server);
    const client = tracer.startSpan('redis GET', { kind: api.SpanKind.CLIENT, attributes: { 'db.system': 'redis' } }, ctx);
    client.recordException(new Error('boom'));
    client.setStatus({ code: api.SpanStatusCode.ERROR, message: 'boom' });
    client.end();
    server.end();
    ids.push(server.spanContext().traceId);
  }
  await provider.forceFlush();
  await provider.shutdown();
  process.stdout.write(JSON.stringify(ids) + '\n');
}

async function metrics(prefix) {
  const reader = new PeriodicExportingMetricReader({ exporter: metricExporter(), exportIntervalMillis: 3600000 });
  const provider = new MeterProvider({ resource, readers: [reader] });
  const meter = provider.getMeter('barlib', '1.0.0');
  meter.createCounter(`${prefix}.counter`).add(5);
  meter.createGauge(`${prefix}.gauge`).record(42);
  const h = meter.createHistogram(`${prefix}.histogram`);
  for (const v of [1, 2, 3, 50, 700]) h.record(v);
  await reader.forceFlush();
  await provider.shutdown();
  process.stdout.write('{}\n');
}

(kind === 'traces' ? traces(Number(arg || 3)) : metrics(arg || 'otlp.js')).catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
