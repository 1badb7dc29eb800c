import { useState } from 'preact/hooks';
import { useLive } from '../lib/live.js';
import { Pencil, Plus, RotateCcw, Trash2 } from 'lucide-preact';
import { Button, Card, IconButton, TextArea, TextInput } from '../components/components.jsx';
import { useTemplateController } from '../detail/controllers.js';
import { failureText } from '../lib/format.js';

// The slug the core gives a new template's name: lower case, spaces as underscores.
export const slugOf = (name) => name.toLowerCase().replaceAll(' ', '_');

const nameTaken = 'A template with this name already exists.';

// The form of one template; `template` is null for a new one, whose slug must not be one of
// `slugs` (a rename keeps the slug). A failed save is shown in the form, which stays open.
export function TemplateEditor({ template, slugs = [], onSave, onCancel }) {
  const [name, setName] = useState(template?.name ?? '');
  const [description, setDescription] = useState(template?.description ?? '');
  const [prompt, setPrompt] = useState(template?.system_prompt ?? '');
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState(null);
  const live = useLive();
  const taken = template === null && slugs.includes(slugOf(name));
  const ready = name.trim() !== '' && prompt.trim() !== '' && !taken;
  const save = async () => {
    setSaving(true);
    setFailure(null);
    try {
      await onSave(name, description === '' ? null : description, prompt);
    } catch (e) {
      // Another list may have added the name meanwhile: the database's own words stay out.
      const text = failureText(e);
      if (live.current) setFailure(text.includes('UNIQUE constraint failed') ? nameTaken : text);
    } finally {
      if (live.current) setSaving(false);
    }
  };
  return (
    <div class="template-editor">
      {template?.is_default && (
        <p class="settings-note template-builtin">
          A built-in template: changes to it last only until Parlowen starts again or Reset Defaults is used.
        </p>
      )}
      <TextInput label="Name" placeholder="Template name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
      {taken && <p class="template-taken">{nameTaken}</p>}
      <TextInput
        label="Description"
        placeholder="Optional description"
        value={description}
        onInput={(e) => setDescription(e.currentTarget.value)}
      />
      <TextArea
        label="Prompt"
        rows={6}
        placeholder="Enter the prompt template. Use {transcript} where the transcript should be inserted."
        value={prompt}
        onInput={(e) => setPrompt(e.currentTarget.value)}
      />
      <p class="settings-note">
        Use <code>{'{transcript}'}</code> as a placeholder for the meeting transcript.
      </p>
      {failure && (
        <div class="settings-error-box" role="alert">
          {failure}
        </div>
      )}
      <div class="template-editor-actions">
        <Button variant="ghost" size="sm" onClick={onCancel}>
          Cancel
        </Button>
        <Button variant="primary" size="sm" disabled={!ready || saving} onClick={save}>
          Save
        </Button>
      </div>
    </div>
  );
}

export function TemplatesSection() {
  const { templates, createTemplate, updateTemplate, deleteTemplate, resetDefaults } = useTemplateController();
  const [editing, setEditing] = useState(null);
  const [adding, setAdding] = useState(false);

  // A failure is on the console already (the controller writes it); the list stays.
  const quietly = async (work, after) => {
    try {
      await work();
      after?.();
    } catch {
      // kept as it was
    }
  };

  return (
    <Card class="settings-section settings-templates">
      <div class="settings-heading-row">
        <h2 class="settings-heading">Summary Templates</h2>
        <div class="settings-heading-actions">
          <Button variant="ghost" size="sm" icon={<RotateCcw size={14} />} onClick={() => quietly(resetDefaults)}>
            Reset Defaults
          </Button>
          <Button
            variant="secondary"
            size="sm"
            icon={<Plus size={14} />}
            onClick={() => {
              setAdding(true);
              setEditing(null);
            }}
          >
            Add Template
          </Button>
        </div>
      </div>
      <div class="template-list">
        {adding && (
          <TemplateEditor
            template={null}
            slugs={templates.map((t) => t.slug)}
            onSave={async (name, description, prompt) => {
              await createTemplate(name, description, prompt);
              setAdding(false);
            }}
            onCancel={() => setAdding(false)}
          />
        )}
        {templates.map((t) =>
          editing === t.id ? (
            <TemplateEditor
              key={t.id}
              template={t}
              onSave={async (name, description, prompt) => {
                await updateTemplate(t.id, name, description, prompt);
                setEditing(null);
              }}
              onCancel={() => setEditing(null)}
            />
          ) : (
            <div class="template-row" key={t.id} data-slug={t.slug}>
              <div class="template-row-main">
                <div class="template-row-title">
                  <span class="template-name">{t.name}</span>
                  {t.is_default && <span class="template-default">Default</span>}
                </div>
                {t.description && <p class="template-description">{t.description}</p>}
              </div>
              <div class="template-row-actions">
                {/* Drawn by the page: the row gives way to the editor under a still pointer. */}
                <IconButton
                  liveTooltip
                  icon={Pencil}
                  size="sm"
                  tooltip="Edit template"
                  onClick={() => {
                    setEditing(t.id);
                    setAdding(false);
                  }}
                />
                {!t.is_default && (
                  <IconButton liveTooltip icon={Trash2} size="sm" tooltip="Delete template" class="template-delete" onClick={() => quietly(() => deleteTemplate(t.id))} />
                )}
              </div>
            </div>
          ),
        )}
      </div>
    </Card>
  );
}
